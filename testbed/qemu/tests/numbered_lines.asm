; numbered_lines.asm - a guest that writes 200 numbered lines through the
; BIOS teletype as fast as it can ("line 001" to "line 200"), far more than
; the screen's 25 rows hold, then "done" on COM1 and waits forever with the
; last lines on the screen. For the harness's transcript test.

        bits    16
        cpu     386
        org     7C00h

INT10_TELETYPE          equ 0Eh
LINE_COUNT              equ 200

        xor     ax, ax
        mov     ds, ax
        mov     cx, LINE_COUNT
.line:
        ; count up the three digits of the number in `text`
        mov     di, number + 2
.carry:
        inc     byte [di]
        cmp     byte [di], '9'
        jbe     .put
        mov     byte [di], '0'
        dec     di
        jmp     .carry
.put:
        mov     si, text
        call    teletype
        loop    .line
        mov     si, done
        call    serial_puts
.wait:
        hlt
        jmp     .wait

; in: DS:SI = zero-terminated text / clobbers: AX, BX, SI
teletype:
        mov     bx, 0007h               ; page 0, attribute 07h
.char:
        lodsb
        test    al, al
        jz      .end
        mov     ah, INT10_TELETYPE
        int     10h
        jmp     .char
.end:
        ret

text    db "line "
number  db "000", 0Dh, 0Ah, 0
done    db "done", 0Ah, 0

%include "guest/serial.inc"

        times   BOOT_SIGNATURE_OFFSET - ($ - $$) db 0
        dw      BOOT_SIGNATURE
