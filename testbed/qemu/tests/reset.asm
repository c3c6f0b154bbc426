; reset.asm - a guest that resets the machine through the keyboard
; controller at once. For the harness's own test of how a reset ends a run.

        bits    16
        cpu     386
        org     7C00h

%include "pc.inc"

KBC_COMMAND             equ 64h
KBC_PULSE_RESET         equ 0FEh

        cli
        mov     al, KBC_PULSE_RESET
        out     KBC_COMMAND, al
.wait:
        hlt
        jmp     .wait

        times   BOOT_SIGNATURE_OFFSET - ($ - $$) db 0
        dw      BOOT_SIGNATURE
