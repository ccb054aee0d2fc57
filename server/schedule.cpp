/*
 * Next sweep deadline: with scheduled 10 s and interval 1 s, a run at 10.4 s gives 11 s, and a run
 * at 12.5 s gives 12.5 s.
 */
#include "server/schedule.h"

namespace morvo::svc {

Clock::time_point nextSweep(Clock::time_point scheduled, Clock::duration interval,
                            Clock::time_point now) {
  const Clock::time_point next = scheduled + interval;
  return next > now ? next : now;
}

}  // namespace morvo::svc
