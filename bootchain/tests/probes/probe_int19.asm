; probe_int19.asm - INT 19h after a read; see probe_restart.inc.

%define RESTART_INTERRUPT 19h
%include "probe_restart.inc"
