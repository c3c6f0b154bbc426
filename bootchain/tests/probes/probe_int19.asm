; probe_int19.asm - a read through the emulated drive, then the warm restart
; through INT 19h. The emulator must take itself out and hand over to the
; INT 19h handler it found, which in these tests is the stage's reporting
; hook.
;   r19     02h, cylinder 0, head 0, sector 2 before the restart

%include "probe.inc"

probe_main:
        xor     bx, bx
        mov     es, bx
        mov     bx, BUFFER
        mov     ax, 0201h
        mov     cx, 0002h
        xor     dh, dh
        mov     dl, [BOOT_DRIVE]
        int     13h
        mov     si, text_r19
        call    report_regs
        int     19h
        jmp     probe_done                      ; not reached while the hook reports

text_r19        db "r19", 0

%include "probe_end.inc"
