; probe_write.asm - writes through the emulated drive, inside the image and
; at and past its end. Every written sector is filled with dwords
; 57000000h + n (n = 1, 2, ... per request), so the disk file shows which
; request landed where:
;   w1      03h, cylinder 0, head 0, sector 2 (image sector 1), n = 1
;   w1r     02h of it again; w1d: its first dword
;   wend    03h of 2 sectors from cylinder 79, head 1, sector 18 (the last
;           image sector, then one past the end), n = 2
;   wcyl    03h, cylinder 80, head 0, sector 1 (past the end), n = 3
;   wp1     43h, 1 block at image sector 2880, n = 4; wp1n: count back
;   wp2     43h, 2 blocks from image sector 2879, n = 5; wp2n: count back

%define PROBE_SECTORS 2
%include "probe.inc"

PACKET          equ 0600h

probe_main:
        mov     eax, 57000001h
        call    fill_buffer
        mov     ax, 0301h
        mov     cx, 0002h
        xor     dh, dh
        mov     si, text_w1
        call    drive_request
        mov     ax, 0201h
        mov     si, text_w1r
        call    drive_request
        mov     eax, [BUFFER]
        call    report_dword                    ; w1d

        mov     eax, 57000002h
        call    fill_buffer
        mov     ax, 0302h
        mov     cx, 4F12h
        mov     dh, 1
        mov     si, text_wend
        call    drive_request

        mov     eax, 57000003h
        call    fill_buffer
        mov     ax, 0301h
        mov     cx, 5001h
        xor     dh, dh
        mov     si, text_wcyl
        call    drive_request

        mov     eax, 57000004h
        call    fill_buffer
        mov     eax, 2880
        mov     cx, 1
        mov     si, text_wp1
        call    packet_write
        mov     eax, 57000005h
        call    fill_buffer
        mov     eax, 2879
        mov     cx, 2
        mov     si, text_wp2
        call    packet_write
        jmp     probe_done

; fill_buffer: 2 sectors of BUFFER with the dword EAX.
fill_buffer:
        push    word 0
        pop     es
        mov     di, BUFFER
        mov     cx, 2 * 512 / 4
        rep     stosd
        ret

; drive_request: INT 13h on the boot drive with buffer 0000:BUFFER, then a
; report under the name in SI; SI is left at the next name.
drive_request:
        push    word 0
        pop     es
        mov     bx, BUFFER
        mov     dl, [BOOT_DRIVE]
        int     13h
        call    report_regs
        jmp     next_name

; packet_write: 43h on the boot drive from BUFFER, reported under SI, then
; the count written back under the next name.
; in: EAX = image sector, CX = blocks, SI = name
packet_write:
        mov     dword [PACKET], 00000010h
        mov     [PACKET + DiskAddressPacket.Count], cx
        mov     dword [PACKET + DiskAddressPacket.BufferOffset], BUFFER
        mov     [PACKET + DiskAddressPacket.StartSector], eax
        mov     dword [PACKET + DiskAddressPacket.StartSector + 4], 0
        push    si
        mov     si, PACKET
        mov     ax, 4300h
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     si
        call    report_regs
        call    next_name
        movzx   eax, word [PACKET + DiskAddressPacket.Count]
        jmp     report_dword

; next_name: SI past the zero that ends the current name.
next_name:
        push    ax
.scan:
        lodsb
        test    al, al
        jnz     .scan
        pop     ax
        ret

text_w1         db "w1", 0
text_w1r        db "w1r", 0, "w1d", 0
text_wend       db "wend", 0
text_wcyl       db "wcyl", 0
text_wp1        db "wp1", 0, "wp1n", 0
text_wp2        db "wp2", 0, "wp2n", 0

%include "probe_end.inc"
