# The cases of parity_cases.py, run for the Linux client (tests/e2e) and for the Windows client
# under Wine (tests/wine).
set(MORVO_PARITY_CASES
  ipv6_server redirect_targets url_check answer_reading datahost_literal deadline_phases
  slow_lookup)
