; probe_int18.asm - INT 18h after a read; see probe_restart.inc.

%define RESTART_INTERRUPT 18h
%include "probe_restart.inc"
