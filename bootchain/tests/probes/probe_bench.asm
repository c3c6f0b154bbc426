; probe_bench.asm - the cost of reading the whole image, in time-stamp
; counter cycles, five ways, 18 sectors a call:
;   e02     02h through the emulated drive, track by track
;   e42     42h through the emulated drive
;   d42     42h straight to the BIOS (the vector the stage saw first), host
;           disk, from the image's host sector
;   d02     02h straight to the BIOS, host disk, by the host's geometry
;   f02     02h straight to the BIOS, the real diskette in drive 00h
; After a warm-up pass the five run in turn, ROUNDS times; each line holds
; that case's fastest run:
;   <name> XXXXXXXXXXXXXXXX                       (cycles, hex)
; The image's host sector comes in the hidden-sectors field of this boot
; sector, written by the benchmark.

%define PROBE_SECTORS 3
%include "probe.inc"
%include "stage.inc"
        cpu     586                     ; RDTSC

BIOS_INT13      equ StageParameters.BiosInt13 + STAGE_BASE
PACKET          equ 0600h
SECTORS_PER_CALL equ 18
IMAGE_SECTORS   equ 2880
CALLS           equ IMAGE_SECTORS / SECTORS_PER_CALL
ROUNDS          equ 5

probe_main:
        call    read_d42                        ; warm-up
        mov     di, best
        mov     cx, CASES * 2
        mov     eax, 0FFFFFFFFh
        rep     stosd
        ; Round after round, each case in turn, so that whatever else the
        ; host does falls on all of them alike; each keeps its fastest run.
        mov     cx, ROUNDS
.round:
        push    cx
        mov     bp, cases
        mov     di, best
.case:
        rdtsc
        mov     [start], eax
        mov     [start + 4], edx
        push    di
        call    [bp]
        pop     di
        rdtsc
        sub     eax, [start]
        sbb     edx, [start + 4]
        cmp     edx, [di + 4]
        ja      .slower
        jb      .faster
        cmp     eax, [di]
        jae     .slower
.faster:
        mov     [di], eax
        mov     [di + 4], edx
.slower:
        add     bp, CASE_BYTES
        add     di, 8
        cmp     bp, cases_end
        jb      .case
        pop     cx
        loop    .round

        mov     bp, cases
        mov     di, best
.report:
        lea     si, [bp + 2]
        call    serial_puts
        mov     al, ' '
        call    serial_putc
        mov     eax, [di + 4]
        call    serial_hex32
        mov     eax, [di]
        call    serial_hex32
        call    report_line_end
        add     bp, CASE_BYTES
        add     di, 8
        cmp     bp, cases_end
        jb      .report
        jmp     probe_done

cases:
        dw      read_e02
        db      "e02", 0
        dw      read_e42
        db      "e42", 0
        dw      read_d42
        db      "d42", 0
        dw      read_d02
        db      "d02", 0
        dw      read_f02
        db      "f02", 0
cases_end:
CASE_BYTES      equ 6
CASES           equ (cases_end - cases) / CASE_BYTES

; read_e02, read_f02: 02h over 80 cylinders x 2 heads on the emulated drive
; or, straight to the BIOS, on the real diskette.
read_e02:
        mov     byte [direct], 0
        mov     dl, [BOOT_DRIVE]
        jmp     read_tracks
read_f02:
        mov     byte [direct], 1
        mov     dl, 00h
read_tracks:
        mov     cx, 0001h                       ; cylinder 0, sector 1
.cylinder:
        xor     dh, dh
.head:
        push    word 0
        pop     es
        mov     bx, BUFFER
        mov     ax, 0200h | SECTORS_PER_CALL
        call    disk_call
        inc     dh
        cmp     dh, 2
        jb      .head
        inc     ch
        cmp     ch, IMAGE_SECTORS / SECTORS_PER_CALL / 2
        jb      .cylinder
        ret

; read_e42, read_d42: 42h in calls of 18 blocks on the emulated drive from
; its sector 0, or straight to the BIOS on the host disk from the image's
; host sector.
read_e42:
        mov     byte [direct], 0
        mov     dl, [BOOT_DRIVE]
        xor     eax, eax
        jmp     read_packets
read_d42:
        mov     byte [direct], 1
        mov     dl, 80h
        mov     eax, [probe_hidden_sectors]
read_packets:
        mov     cx, CALLS
.call:
        mov     dword [PACKET], 00000010h | (SECTORS_PER_CALL << 16)
        mov     dword [PACKET + DiskAddressPacket.BufferOffset], BUFFER
        mov     [PACKET + DiskAddressPacket.StartSector], eax
        mov     dword [PACKET + DiskAddressPacket.StartSector + 4], 0
        push    eax
        mov     si, PACKET
        mov     ah, 42h
        call    disk_call
        pop     eax
        add     eax, SECTORS_PER_CALL
        loop    .call
        ret

; read_d02: 02h straight to the BIOS on the host disk, the image's sectors
; addressed by the host's own geometry (function 08h).
read_d02:
        mov     byte [direct], 1
        mov     ah, 08h
        mov     dl, 80h
        call    disk_call
        movzx   eax, cl
        and     al, 3Fh
        mov     [host_sectors], eax
        movzx   eax, dh
        inc     ax
        mov     [host_heads], eax
        mov     eax, [probe_hidden_sectors]
        mov     cx, CALLS
.call:
        push    eax
        push    cx
        xor     edx, edx
        div     dword [host_sectors]            ; sector = n mod S + 1
        inc     dx
        mov     cl, dl
        xor     edx, edx
        div     dword [host_heads]              ; head = n / S mod H
        mov     dh, dl
        mov     ch, al                          ; cylinder = n / S / H
        shl     ah, 6
        or      cl, ah
        mov     dl, 80h
        push    word 0
        pop     es
        mov     bx, BUFFER
        mov     ax, 0200h | SECTORS_PER_CALL
        call    disk_call
        pop     cx
        pop     eax
        add     eax, SECTORS_PER_CALL
        loop    .call
        ret

; disk_call: INT 13h, or the BIOS's own service when `direct` is set. A
; failure ends the run: a benchmark of failing reads means nothing.
disk_call:
        cmp     byte [direct], 0
        je      .interrupt
        pushf
        call    far [BIOS_INT13]
        jmp     .done
.interrupt:
        int     13h
.done:
        jc      .failed
        ret
.failed:
        mov     si, text_failed
        call    serial_puts
        mov     al, ah
        call    serial_hex8
        call    report_line_end
        mov     al, PROBE_EXIT_LOAD_FAILED
        jmp     debug_exit

text_failed     db "bench: read failed, status ", 0
direct          db 0
start           dq 0
best            times 5 dq 0            ; one per case
host_sectors    dd 0
host_heads      dd 0

%include "probe_end.inc"
