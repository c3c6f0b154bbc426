; spin.asm - a guest that never ends the run by itself: it writes a line on
; the screen through the BIOS and waits forever. For the harness's own
; time-limit and screen tests.

        bits    16
        cpu     386
        org     7C00h

%include "pc.inc"

INT10_TELETYPE          equ 0Eh

        xor     ax, ax
        mov     ds, ax
        mov     si, text
        mov     bx, 0007h               ; page 0, attribute 07h
.char:
        lodsb
        test    al, al
        jz      .wait
        mov     ah, INT10_TELETYPE
        int     10h
        jmp     .char
.wait:
        hlt
        jmp     .wait

text    db "spinning guest", 0Dh, 0Ah, 0

        times   BOOT_SIGNATURE_OFFSET - ($ - $$) db 0
        dw      BOOT_SIGNATURE
