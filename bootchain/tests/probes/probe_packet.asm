; probe_packet.asm - the packet functions and the status after a failure:
;   p42     42h, 3 blocks from image sector 100; p42n: the count written back;
;           p42d: first dword of each block, low bytes (64h 65h 66h)
;   p48s    48h with a size word of 26; p48sz: the size word after it,
;           p48sp: the dword at +1Ah (EEEEEEEEh when left alone)
;   p48l    48h with 30; p48lz, p48lp likewise
;   p48c, p48h, p48spt, p48t, p48t2, p48b: cylinders, heads, sectors per track,
;           total sectors (low, high) and bytes per sector of that answer
;   pend    42h, 1 block at image sector 2880 (past the end); pendn: count back
;   s01a    01h right after it; s01b: 01h once more
;   c00     02h with a count of 0; csec: 02h of sector 19 on a track of 18

%define PROBE_SECTORS 2
%include "probe.inc"

PACKET          equ 0600h
PARAMS          equ 0620h

probe_main:
        mov     eax, 100
        mov     cx, 3
        call    packet_read
        mov     si, text_p42
        call    report_regs
        movzx   eax, word [PACKET + 2]
        mov     si, text_p42n
        call    report_dword
        xor     eax, eax
        mov     al, [BUFFER]
        mov     ah, [BUFFER + 512]
        shl     eax, 8
        mov     al, [BUFFER + 1024]
        mov     si, text_p42d
        call    report_dword

        mov     ax, 26
        mov     si, text_p48s
        call    parameters
        mov     ax, 30
        mov     si, text_p48l
        call    parameters
        mov     bx, 4
        mov     si, text_p48c
.geometry:
        mov     eax, [PARAMS + bx]
        call    report_dword
.name_end:
        lodsb
        test    al, al
        jnz     .name_end
        add     bx, 4
        cmp     bx, 18h
        jbe     .geometry

        mov     eax, 2880
        mov     cx, 1
        call    packet_read
        mov     si, text_pend
        call    report_regs
        movzx   eax, word [PACKET + 2]
        mov     si, text_pendn
        call    report_dword
        mov     ah, 01h
        mov     si, text_s01a
        call    drive_request
        mov     ah, 01h
        mov     si, text_s01b
        call    drive_request

        mov     ax, 0200h
        mov     cx, 0001h
        mov     si, text_c00
        call    drive_request
        mov     ax, 0201h
        mov     cx, 0013h
        mov     si, text_csec
        call    drive_request
        jmp     probe_done

; packet_read: 42h on the boot drive into BUFFER.
; in: EAX = image sector, CX = blocks / out: as INT 13h returns
packet_read:
        mov     dword [PACKET], 00000010h
        mov     [PACKET + 2], cx
        mov     dword [PACKET + 4], BUFFER
        mov     [PACKET + 8], eax
        mov     dword [PACKET + 12], 0
        mov     si, PACKET
        mov     ah, 42h
        mov     dl, [BOOT_DRIVE]
        int     13h
        ret

; parameters: 48h with the size word AX, reported under the name in SI,
; then the size word and the dword at +1Ah under the next two names.
parameters:
        mov     di, PARAMS
        push    di
        mov     cx, 30 / 2
        push    ax
        mov     ax, 0EEEEh
        rep     stosw
        pop     ax
        pop     di
        mov     [di], ax
        push    si
        mov     si, di
        mov     ah, 48h
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     si
        call    report_regs
.name_end:
        lodsb
        test    al, al
        jnz     .name_end
        movzx   eax, word [PARAMS]
        call    report_dword
.name_end2:
        lodsb
        test    al, al
        jnz     .name_end2
        mov     eax, [PARAMS + 1Ah]
        jmp     report_dword

; drive_request: INT 13h on the boot drive (buffer BUFFER), then a report.
drive_request:
        xor     dh, dh
        mov     bx, BUFFER
        mov     dl, [BOOT_DRIVE]
        int     13h
        jmp     report_regs

text_p42        db "p42", 0
text_p42n       db "p42n", 0
text_p42d       db "p42d", 0
text_p48s       db "p48s", 0, "p48sz", 0, "p48sp", 0
text_p48l       db "p48l", 0, "p48lz", 0, "p48lp", 0
text_p48c       db "p48c", 0, "p48h", 0, "p48spt", 0, "p48t", 0, "p48t2", 0, "p48b", 0
text_pend       db "pend", 0
text_pendn      db "pendn", 0
text_s01a       db "s01a", 0
text_s01b       db "s01b", 0
text_c00        db "c00", 0
text_csec       db "csec", 0

%include "probe_end.inc"
