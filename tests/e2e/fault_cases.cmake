# The cases of fault_matrix.py, run for the Linux client (tests/e2e) and for the Windows client
# under Wine (tests/wine).
set(MORVO_FAULT_CASES
  cp_whoami_faults cp_start_faults cp_whoami_slow cp_start_slow cp_killed_before_session
  cp_report_faults dp_refuse dp_mute dp_silent_in_hold dp_both_limits
  sig_before_data_plane sig_ramp sig_hold sig_during_release sig_main_release
  killed_ramp killed_hold)
