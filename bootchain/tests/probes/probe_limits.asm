; probe_limits.asm - buffers above 1 MB, the room a 48h caller offers, and
; the fixed-disk parameter tables after the emulator has moved the extended
; BIOS data area.
;   after   the INT 41h and 46h tables as this probe finds them (tables.inc)
;   a20     00000001 once A20 is on (INT 15h 2401h, else port 92h), so that
;           FFFFh:0010h is linear 100000h, the high memory area
; Requests whose buffer lies at or above 1 MB or crosses it, each followed by
; counts: <name>v the bytes of the interrupt vector table (0000h-03FFh) that
; changed, <name>m the bytes of the high memory area at FFFFh:0010h (1,536,
; filled with CCh before) that changed, and for reads <name>0, <name>1,
; <name>2 the first dwords at 100000h, 100200h and 100400h:
;   h02     02h, 3 sectors from image sector 10 into FFFFh:0010h
;   h03     03h, 1 sector from FFFFh:0010h to image sector 20
;   h04     04h (verify), 2 sectors from image sector 10, buffer FFFFh:0010h
;   hst     02h, 1 sector into FFFFh:0000h: it starts below 1 MB and ends
;           above it
;   hf0     02h, 2 sectors from image sector 40 into F000h:FE00h (linear
;           FFE00h: the first below 1 MB, in the BIOS's ROM, the second at
;           100000h)
;   hf3     03h, 2 sectors from F000h:FE00h to image sectors 50 and 51;
;           hf3r the first dword at F000h:FE00h
;   hend    02h, 2 sectors from image sector 10 into FFFFh:FE00h: the second
;           would lie past FFFFh:FFFFh, which no real-mode address names
;   h42     42h, 2 blocks from image sector 30 into FFFFh:0010h; h42n: the
;           block count written back
;   h43     43h, 1 block from FFFFh:0010h to image sector 31; h43n likewise
;   h4f     42h, 2 blocks from image sector 60 into F000h:FE00h; h4fn
;   h4x     42h, 1 block from image sector 61 into FFFFh:FF00h, past
;           FFFFh:FFFFh; h4xn
; 48h with the size words 26 to 30 over 40 bytes of EEh:
;   x<size> the registers; x<size>z the size word after it, x<size>a the
;           dword at +1Ah, x<size>b the dword at +1Eh (past any answer)

%define PROBE_SECTORS 4
%include "probe.inc"

PACKET                  equ 0600h
PARAMS                  equ 0620h
PARAMS_GUARDED_BYTES    equ 40
IVT_BYTES               equ 400h
IVT_COPY                equ 0B000h      ; the vector table as it was before a request
HIGH_SEGMENT            equ 0FFFFh
HIGH_OFFSET             equ 0010h       ; FFFFh:0010h = linear 100000h with A20 on
ROM_SEGMENT             equ 0F000h
ROM_OFFSET              equ 0FE00h      ; F000h:FE00h = linear FFE00h, 512 bytes below 1 MB
TOP_OFFSET              equ 0FE00h      ; FFFFh:FE00h = linear 10FDF0h
PAST_TOP_OFFSET         equ 0FF00h      ; FFFFh:FF00h: 512 bytes would end past 10FFEFh
HIGH_BYTES              equ 3 * 512
HIGH_FILL               equ 0CCh
A20_PROBE               equ 0700h       ; 0000:0700h against FFFFh:0710h
SYSTEM_CONTROL_PORT     equ 92h
SYSTEM_CONTROL_A20      equ 02h

probe_main:
        mov     si, text_after
        call    report_tables
        push    cs
        pop     es

        call    a20_on
        movzx   eax, al
        mov     si, text_a20
        call    report_dword

        mov     word [request_segment], HIGH_SEGMENT
        mov     ax, 0203h                       ; 02h, 3 sectors
        mov     cx, 000Bh                       ; cylinder 0, sector 11: image sector 10
        xor     dh, dh
        mov     bx, HIGH_OFFSET
        mov     si, text_h02
        call    high_request
        call    report_high_dwords
        mov     ax, 0301h                       ; 03h, 1 sector
        mov     cx, 0003h
        mov     dh, 1                           ; head 1, sector 3: image sector 20
        mov     bx, HIGH_OFFSET
        mov     si, text_h03
        call    high_request
        mov     ax, 0402h                       ; 04h, 2 sectors
        mov     cx, 000Bh
        xor     dh, dh
        mov     bx, HIGH_OFFSET
        mov     si, text_h04
        call    high_request
        mov     ax, 0201h
        mov     cx, 000Bh
        xor     dh, dh
        xor     bx, bx                          ; FFFFh:0000h, linear FFFF0h
        mov     si, text_hst
        call    high_request
        call    report_high_dwords
        mov     ax, 0202h
        mov     cx, 000Bh
        xor     dh, dh
        mov     bx, TOP_OFFSET
        mov     si, text_hend
        call    high_request

        mov     word [request_segment], ROM_SEGMENT
        mov     ax, 0202h
        mov     cx, 0105h                       ; cylinder 1, head 0, sector 5: image sector 40
        xor     dh, dh
        mov     bx, ROM_OFFSET
        mov     si, text_hf0
        call    high_request
        call    report_high_dwords
        mov     ax, 0302h
        mov     cx, 010Fh                       ; cylinder 1, head 0, sector 15: image sector 50
        xor     dh, dh
        mov     bx, ROM_OFFSET
        mov     si, text_hf3
        call    high_request
        push    es
        push    word ROM_SEGMENT
        pop     es
        mov     eax, [es:ROM_OFFSET]
        pop     es
        call    report_dword
        call    skip_name

        mov     word [request_segment], HIGH_SEGMENT
        mov     word [request_offset], HIGH_OFFSET
        mov     eax, (42h << 24) | (2 << 16) | 30
        mov     si, text_h42
        call    high_packet
        call    report_high_dwords
        mov     eax, (43h << 24) | (1 << 16) | 31
        mov     si, text_h43
        call    high_packet
        mov     word [request_offset], PAST_TOP_OFFSET
        mov     eax, (42h << 24) | (1 << 16) | 61
        mov     si, text_h4x
        call    high_packet
        mov     word [request_segment], ROM_SEGMENT
        mov     word [request_offset], ROM_OFFSET
        mov     eax, (42h << 24) | (2 << 16) | 60
        mov     si, text_h4f
        call    high_packet
        call    report_high_dwords

        mov     ax, 26
        mov     si, text_x26
.size:
        push    ax
        call    parameters
        pop     ax
        inc     ax
        cmp     ax, 30
        jbe     .size
        jmp     probe_done

; a20_on: A20 through the BIOS, else the system control port; then a check.
; out: AL = 1 when FFFFh:0010h and up is memory of its own
a20_on:
        mov     ax, 2401h
        int     15h
        jnc     .check
        in      al, SYSTEM_CONTROL_PORT
        or      al, SYSTEM_CONTROL_A20
        out     SYSTEM_CONTROL_PORT, al
.check:
        push    es
        push    word HIGH_SEGMENT
        pop     es
        mov     byte [A20_PROBE], 0
        mov     byte [es:A20_PROBE + 10h], 1
        cmp     byte [A20_PROBE], 0
        mov     byte [es:A20_PROBE + 10h], 0
        pop     es
        sete    al
        ret

; prepare_high: the copy of the vector table and the fill of the high
; memory area.
prepare_high:
        push    es
        xor     si, si
        mov     di, IVT_COPY
        mov     cx, IVT_BYTES
        rep     movsb
        push    word HIGH_SEGMENT
        pop     es
        mov     di, HIGH_OFFSET
        mov     al, HIGH_FILL
        mov     cx, HIGH_BYTES
        rep     stosb
        pop     es
        ret

; high_request: a CHS request on the boot drive with buffer
; [request_segment]:BX, reported under SI, then its two counts under the
; next names.
; in: AX, CX, DH, BX as for the function
high_request:
        pusha
        call    prepare_high
        popa
        push    es
        mov     es, [request_segment]
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     es
        call    report_regs
        jmp     report_changes

; high_packet: a packet request into or from [request_segment]:
; [request_offset], reported under SI, then its counts and the block count
; written back.
; in: EAX = function << 24 | blocks << 16 | image sector
high_packet:
        pusha
        call    prepare_high
        popa
        mov     dword [PACKET], 00000010h
        mov     ebx, eax
        shr     ebx, 16
        mov     [PACKET + DiskAddressPacket.Count], bl
        mov     dx, [request_offset]
        mov     [PACKET + DiskAddressPacket.BufferOffset], dx
        mov     dx, [request_segment]
        mov     [PACKET + DiskAddressPacket.BufferSegment], dx
        movzx   edx, ax
        mov     [PACKET + DiskAddressPacket.StartSector], edx
        mov     dword [PACKET + DiskAddressPacket.StartSector + 4], 0
        push    si
        mov     ah, bh
        mov     al, 0
        mov     si, PACKET
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     si
        call    report_regs
        call    report_changes
        movzx   eax, word [PACKET + DiskAddressPacket.Count]
        call    report_dword
        jmp     skip_name

; report_high_dwords: the first dwords at 100000h, 100200h and 100400h
; under the three names at SI; SI ends past them.
report_high_dwords:
        push    es
        push    word HIGH_SEGMENT
        pop     es
        mov     bx, HIGH_OFFSET
.dword:
        mov     eax, [es:bx]
        call    report_dword
        call    skip_name
        add     bx, 512
        cmp     bx, HIGH_OFFSET + 3 * 512
        jb      .dword
        pop     es
        ret

; report_changes: past the name in SI, the changed bytes of the vector
; table and of the high memory area, each as a dword line; SI ends past
; both names.
report_changes:
        call    skip_name
        push    si
        xor     si, si
        mov     di, IVT_COPY
        xor     bx, bx
        mov     cx, IVT_BYTES
.vector_byte:
        cmpsb
        je      .vector_same
        inc     bx
.vector_same:
        loop    .vector_byte
        pop     si
        movzx   eax, bx
        call    report_dword
        call    skip_name
        push    si
        push    es
        push    word HIGH_SEGMENT
        pop     es
        mov     di, HIGH_OFFSET
        xor     bx, bx
        mov     cx, HIGH_BYTES
        mov     al, HIGH_FILL
.high_byte:
        scasb
        je      .high_same
        inc     bx
.high_same:
        loop    .high_byte
        pop     es
        pop     si
        movzx   eax, bx
        call    report_dword
        jmp     skip_name

; skip_name: SI past the zero-terminated name it points at.
skip_name:
        push    ax
.char:
        lodsb
        test    al, al
        jnz     .char
        pop     ax
        ret

; parameters: 48h with the size word AX over PARAMS_GUARDED_BYTES of EEh,
; reported under the name in SI, then the size word, the dwords at +1Ah and
; +1Eh under the next three names; SI ends past them.
parameters:
        mov     di, PARAMS
        push    ax
        mov     al, 0EEh
        mov     cx, PARAMS_GUARDED_BYTES
        rep     stosb
        pop     ax
        mov     [PARAMS], ax
        push    si
        mov     si, PARAMS
        mov     ah, 48h
        mov     dl, [BOOT_DRIVE]
        int     13h
        pop     si
        call    report_regs
        call    skip_name
        movzx   eax, word [PARAMS]
        call    report_dword
        call    skip_name
        mov     eax, [PARAMS + 1Ah]
        call    report_dword
        call    skip_name
        mov     eax, [PARAMS + 1Eh]
        call    report_dword
        jmp     skip_name

text_after      db "after", 0
text_a20        db "a20", 0
text_h02        db "h02", 0, "h02v", 0, "h02m", 0, "h020", 0, "h021", 0, "h022", 0
text_h03        db "h03", 0, "h03v", 0, "h03m", 0
text_h04        db "h04", 0, "h04v", 0, "h04m", 0
text_hst        db "hst", 0, "hstv", 0, "hstm", 0, "hst0", 0, "hst1", 0, "hst2", 0
text_hend       db "hend", 0, "hendv", 0, "hendm", 0
text_hf0        db "hf0", 0, "hf0v", 0, "hf0m", 0, "hf00", 0, "hf01", 0, "hf02", 0
text_hf3        db "hf3", 0, "hf3v", 0, "hf3m", 0, "hf3r", 0
text_h42        db "h42", 0, "h42v", 0, "h42m", 0, "h42n", 0, "h420", 0, "h421", 0, "h422", 0
text_h43        db "h43", 0, "h43v", 0, "h43m", 0, "h43n", 0
text_h4x        db "h4x", 0, "h4xv", 0, "h4xm", 0, "h4xn", 0
text_h4f        db "h4f", 0, "h4fv", 0, "h4fm", 0, "h4fn", 0, "h4f0", 0, "h4f1", 0, "h4f2", 0
request_segment dw HIGH_SEGMENT
request_offset  dw HIGH_OFFSET
text_x26        db "x26", 0, "x26z", 0, "x26a", 0, "x26b", 0
                db "x27", 0, "x27z", 0, "x27a", 0, "x27b", 0
                db "x28", 0, "x28z", 0, "x28a", 0, "x28b", 0
                db "x29", 0, "x29z", 0, "x29a", 0, "x29b", 0
                db "x30", 0, "x30z", 0, "x30a", 0, "x30b", 0

%include "tables.inc"
%include "probe_end.inc"
