; probe_packet.asm - the packet functions and the status after a failure:
;   p42     42h, 3 blocks from image sector 100; p42n: the count written back;
;           p42d: first dword of each block, low bytes (64h 65h 66h)
;   p48s    48h with a size word of 26; p48sz: the size word after it,
;           p48sp: the dword at +1Ah (EEEEEEEEh when left alone)
;   p48l    48h with 30; p48lz, p48lp likewise
;   p48x    48h with a size word of 20, too small for any answer; p48xz,
;           p48xp likewise (nothing may be written)
;   plong   42h with the long packet form (buffer FFFFh:FFFFh, 64-bit flat
;           address at +10h); plongd: first dword of BUFFER afterwards
;   p48c, p48h, p48spt, p48t, p48t2, p48b: cylinders, heads, sectors per track,
;           total sectors (low, high) and bytes per sector of that answer
;   pend    42h, 1 block at image sector 2880 (past the end); pendn: count back
;   x41     41h after it, which answers with a version and keeps that status
;   s01a    01h right after it; s01b: 01h once more
;   c00     02h with a count of 0; csec: 02h of sector 19 on a track of 18
;   x15     15h after that failure, which records a status of its own; s01c:
;           01h right after it
;   lsok    02h of cylinder 0, head 0, sector 4 from a caller whose stack is
;           nearly spent (SS:SP = LOW_STACK_SEGMENT:LOW_STACK_POINTER), so the
;           service runs on its private stack; lsokd: the first dword read
;   lsbad   the same with sector 0 (refused, carry set)
;   lssp    SS:SP after both, as SSSS0000h + SP
;   wrap    02h of 2 sectors from cylinder 0, head 0, sector 5 into 0000:FE00h:
;           the second lands at 1000h:0000h, not over the vector table at
;           0000:0000h; wrapa, wrapb: the first dword at each place

%define PROBE_SECTORS 3
%include "probe.inc"

PACKET          equ 0600h
PARAMS          equ 0620h
LOW_STACK_SEGMENT equ 0070h             ; linear 0700h-07FFh
LOW_STACK_POINTER equ 0100h             ; below the service's 0160h

probe_main:
        mov     eax, 100
        mov     cx, 3
        call    packet_read
        mov     si, text_p42
        call    report_regs
        movzx   eax, word [PACKET + DiskAddressPacket.Count]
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
        mov     ax, 20
        mov     si, text_p48x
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

        mov     dword [BUFFER], 0
        mov     eax, 100
        mov     cx, 1
        call    packet_read.prepared
        mov     byte [PACKET], 18h
        mov     dword [PACKET + DiskAddressPacket.BufferOffset], 0FFFFFFFFh
        mov     dword [PACKET + 10h], BUFFER
        mov     dword [PACKET + 14h], 0
        call    packet_read.issue
        mov     si, text_plong
        call    report_regs
        mov     eax, [BUFFER]
        mov     si, text_plongd
        call    report_dword

        mov     eax, 2880
        mov     cx, 1
        call    packet_read
        mov     si, text_pend
        call    report_regs
        movzx   eax, word [PACKET + DiskAddressPacket.Count]
        mov     si, text_pendn
        call    report_dword
        mov     ax, 4100h
        mov     bx, 55AAh
        mov     dl, [BOOT_DRIVE]
        int     13h
        mov     si, text_x41
        call    report_regs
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
        mov     ax, 1500h
        mov     si, text_x15
        call    drive_request
        mov     ah, 01h
        mov     si, text_s01c
        call    drive_request

        mov     dword [BUFFER], 0
        mov     cx, 0004h
        mov     si, text_lsok
        call    low_stack_read
        mov     eax, [BUFFER]
        mov     si, text_lsokd
        call    report_dword
        mov     cx, 0000h
        mov     si, text_lsbad
        call    low_stack_read

        xor     bx, bx
        mov     es, bx
        mov     bx, 0FE00h
        mov     ax, 0202h
        mov     cx, 0005h
        xor     dh, dh
        mov     dl, [BOOT_DRIVE]
        int     13h
        mov     si, text_wrap
        call    report_regs
        mov     eax, [0FE00h]
        mov     si, text_wrapa
        call    report_dword
        push    word 1000h
        pop     es
        mov     eax, [es:0]
        mov     si, text_wrapb
        call    report_dword
        jmp     probe_done

; low_stack_read: 02h of one sector (CX as given, head 0) on the boot drive
; from a stack of a few bytes, reported under SI; then "lssp" with the
; stack it came back on.
low_stack_read:
        mov     [saved_sp], sp
        cli
        mov     ax, LOW_STACK_SEGMENT
        mov     ss, ax
        mov     sp, LOW_STACK_POINTER
        sti
        mov     ax, 0201h
        xor     dh, dh
        mov     bx, BUFFER
        mov     dl, [BOOT_DRIVE]
        int     13h
        ; Back to the probe's stack with MOVs only, which keep the flags.
        mov     [low_ss], ss
        mov     [low_sp], sp
        mov     bp, 0
        mov     ss, bp
        mov     sp, [saved_sp]                  ; no interrupt between the two
        call    report_regs
        mov     ax, [low_ss]
        shl     eax, 16
        mov     ax, [low_sp]
        mov     si, text_lssp
        jmp     report_dword

; packet_read: 42h on the boot drive into BUFFER.
; in: EAX = image sector, CX = blocks / out: as INT 13h returns
packet_read:
        call    .prepared
.issue:
        mov     si, PACKET
        mov     ah, 42h
        mov     dl, [BOOT_DRIVE]
        int     13h
        ret
; .prepared: the 16-byte packet only.
.prepared:
        mov     dword [PACKET], 00000010h
        mov     [PACKET + DiskAddressPacket.Count], cx
        mov     dword [PACKET + DiskAddressPacket.BufferOffset], BUFFER
        mov     [PACKET + DiskAddressPacket.StartSector], eax
        mov     dword [PACKET + DiskAddressPacket.StartSector + 4], 0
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
text_p48x       db "p48x", 0, "p48xz", 0, "p48xp", 0
text_plong      db "plong", 0
text_plongd     db "plongd", 0
text_p48l       db "p48l", 0, "p48lz", 0, "p48lp", 0
text_p48c       db "p48c", 0, "p48h", 0, "p48spt", 0, "p48t", 0, "p48t2", 0, "p48b", 0
text_pend       db "pend", 0
text_pendn      db "pendn", 0
text_s01a       db "s01a", 0
text_s01b       db "s01b", 0
text_x41        db "x41", 0
text_x15        db "x15", 0
text_s01c       db "s01c", 0
text_c00        db "c00", 0
text_csec       db "csec", 0
text_lsok       db "lsok", 0
text_lsokd      db "lsokd", 0
text_lsbad      db "lsbad", 0
text_lssp       db "lssp", 0
text_wrap       db "wrap", 0
text_wrapa      db "wrapa", 0
text_wrapb      db "wrapb", 0
saved_sp        dw 0
low_ss          dw 0
low_sp          dw 0

%include "probe_end.inc"
