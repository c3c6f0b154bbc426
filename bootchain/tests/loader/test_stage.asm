; test_stage.asm - a next stage for the loader tests. Reports on COM1 what it
; finds when it is entered, then ends QEMU with STAGE_EXIT_CODE:
;
;   stage CS=3000 IP=0000 DS=3000 ES=3000 SS=3000 SP=FFFE TOP=0000 DL=80 SECTORS=0003
;
; IP is where its first byte was entered, SP and TOP the stack pointer and the
; word on top of the stack at that moment. The tests append sectors that
; start with MARKER and their own index (1, 2, ...); SECTORS counts this
; sector and every following one found in place.
;
; Memory: this program at CS:0000h, upward; the stack it was given.

        bits    16
        cpu     386
        org     0

MARKER                  equ 'SECT'      ; dword at the start of each appended sector
MARKER_INDEX            equ 4           ; word after it: the sector's index
SECTOR_SIZE             equ 512
MAX_SECTORS             equ 128
STAGE_EXIT_CODE         equ 10h
ENTRY_CALL_SIZE         equ 3

        call    entry                   ; enters like the emulator's EntryCall

; entry: records the registers before touching any of them.
entry:
        mov     [cs:saved_ds], ds
        mov     [cs:saved_es], es
        mov     [cs:saved_ss], ss
        mov     [cs:saved_dx], dx
        pop     ax                      ; EntryCall's return offset
        sub     ax, ENTRY_CALL_SIZE
        mov     [cs:saved_ip], ax
        mov     [cs:saved_sp], sp       ; as it was before EntryCall
        mov     bp, sp
        mov     ax, [bp]
        mov     [cs:saved_top], ax

        push    cs
        pop     ds

        ; Count the sectors that arrived in place.
        mov     cx, 1
.count:
        cmp     cx, MAX_SECTORS
        jae     .counted
        mov     bx, cx
        shl     bx, 9                   ; index x 512
        cmp     dword [bx], MARKER
        jne     .counted
        cmp     [bx + MARKER_INDEX], cx
        jne     .counted
        inc     cx
        jmp     .count
.counted:
        mov     [sectors], cx

        mov     si, text_cs
        call    serial_puts
        mov     ax, cs
        call    serial_hex16
        mov     si, text_ip
        mov     ax, [saved_ip]
        call    put_field
        mov     si, text_ds
        mov     ax, [saved_ds]
        call    put_field
        mov     si, text_es
        mov     ax, [saved_es]
        call    put_field
        mov     si, text_ss
        mov     ax, [saved_ss]
        call    put_field
        mov     si, text_sp
        mov     ax, [saved_sp]
        call    put_field
        mov     si, text_top
        mov     ax, [saved_top]
        call    put_field
        mov     si, text_dl
        call    serial_puts
        mov     al, [saved_dx]
        call    serial_hex8
        mov     si, text_sectors
        mov     ax, [sectors]
        call    put_field
        mov     al, 0Ah
        call    serial_putc
        mov     al, STAGE_EXIT_CODE
        jmp     debug_exit

; put_field: in DS:SI = label text, AX = value; clobbers SI.
put_field:
        push    ax
        call    serial_puts
        pop     ax
        jmp     serial_hex16

%include "guest/serial.inc"

text_cs         db "stage CS=", 0
text_ip         db " IP=", 0
text_ds         db " DS=", 0
text_es         db " ES=", 0
text_ss         db " SS=", 0
text_sp         db " SP=", 0
text_top        db " TOP=", 0
text_dl         db " DL=", 0
text_sectors    db " SECTORS=", 0

saved_ds        dw 0
saved_es        dw 0
saved_ss        dw 0
saved_dx        dw 0
saved_ip        dw 0
saved_sp        dw 0
saved_top       dw 0
sectors         dw 0

        times   SECTOR_SIZE - ($ - $$) db 0
