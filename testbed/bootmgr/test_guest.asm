; test_guest.asm - a boot-sector file for the tests of `machine boot`. It
; stands where LoadQB.bin would: started at 0000:7C00h, it tells COM1 and
; the screen which drive it was given in DL, leaves the screen up for a
; moment, then restarts the machine through INT 19h.
;
; Memory:
;   0000:7C00h-7DFFh  this sector
;   0000:7C00h down   stack

        bits    16
        cpu     386
        org     7C00h

INT10_TELETYPE          equ 0Eh
INT15_WAIT              equ 86h
SHOW_MICROSECONDS       equ 1000000

start:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 7C00h
        sti
        cld
        mov     [drive], dl
        mov     si, hello
        call    serial_puts
        mov     al, [drive]
        call    serial_hex8
        mov     al, 0Ah
        call    serial_putc

        mov     si, hello
        call    screen_puts
        mov     al, [drive]
        shr     al, 4
        call    screen_digit
        mov     al, [drive]
        call    screen_digit

        mov     ah, INT15_WAIT
        mov     cx, SHOW_MICROSECONDS >> 16
        mov     dx, SHOW_MICROSECONDS & 0FFFFh
        int     15h
        int     19h
.halt:
        hlt
        jmp     .halt

; screen_puts: in DS:SI = zero-terminated text / clobbers: AX, BX, SI
screen_puts:
        lodsb
        test    al, al
        jz      .done
        mov     ah, INT10_TELETYPE
        mov     bx, 0007h
        int     10h
        jmp     screen_puts
.done:
        ret

; screen_digit: in AL = hexadecimal digit in the low nibble / clobbers: AX, BX
screen_digit:
        and     al, 0Fh
        add     al, '0'
        cmp     al, '9'
        jbe     .show
        add     al, 'A' - '9' - 1
.show:
        mov     ah, INT10_TELETYPE
        mov     bx, 0007h
        int     10h
        ret

hello:  db      "test guest: DL=", 0
drive:  db      0

%include "guest/serial.inc"

        times   BOOT_SIGNATURE_OFFSET - ($ - $$) db 0
        dw      BOOT_SIGNATURE
