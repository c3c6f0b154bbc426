; LoadQB.bin - the first stage of the boot chain, loaded like a boot sector.
;
; Reads the next stage (QuillDrv.bin) from the absolute sectors FirstSector to
; LastSector of BiosDrive, checks it against StageChecksum and jumps to it.
;
; Memory while it runs (L = the linear address it was loaded at, a multiple
; of 16; the loader's segment is L / 16):
;
;   loader segment:0000h-01FFh    this sector: header, code, data
;   loader segment:FFFFh downward the stack (SS:SP = loader segment:0000h)
;   3000h:0000h upward            the next stage, one sector per read
;
; At the hand-over: CS = DS = ES = SS = 3000h, SP = FFFEh with a zero word on
; top, DL = BiosDrive.

        bits    16
        org     0                       ; offsets count from the first byte
        cpu     386

%include "patch_header.inc"
%include "loader_layout.inc"

INT13_EXTENDED_READ     equ 42h
CRC32_POLYNOMIAL        equ 0EDB88320h  ; reflected
BITS_PER_BYTE           equ 8
PARAGRAPH_SHIFT         equ 4           ; bytes = paragraphs << 4
ENTRY_CALL_SIZE         equ PatchHeader.Padding - PatchHeader.EntryCall
LINE_FEED               equ 0Ah
CARRIAGE_RETURN         equ 0Dh

        PATCH_HEADER_COMMON entry
        dd      0                       ; StageChecksum, written by the installer
        dd      0

; ---------------------------------------------------------------------------
; entry: reached through EntryCall from the first byte.
; in:  CS:IP anywhere whose linear address is a multiple of 16;
;      on the stack the offset EntryCall pushed (first byte + 3)
; out: does not return: hands over to the next stage or restarts the PC
        PIN_AT  LOADER_ENTRY_OFFSET
entry:
        pop     ax                      ; offset of the first byte + 3
        sub     ax, ENTRY_CALL_SIZE     ; offset of the first byte, a multiple of 16
        shr     ax, PARAGRAPH_SHIFT     ; as paragraphs
        mov     bx, cs
        add     ax, bx                  ; the segment whose offset 0 is our first byte
        mov     ds, ax
        mov     es, ax
        mov     ss, ax                  ; no interrupt between these two
        xor     sp, sp                  ; first push lands at FFFEh
        sti
        cld

        ; Start at FirstSector; the drive the caller passed in DL is not used.
        mov     si, PatchHeader.FirstSector
        mov     di, LoaderData.Packet + DiskAddressPacket.StartSector
        movsd
        movsd

.next_sector:
        ; A failed read is not looked at: it leaves wrong bytes in the
        ; buffer, and the checksum below turns that into the message.
        mov     ah, INT13_EXTENDED_READ
        mov     dl, [PatchHeader.BiosDrive]
        mov     si, LoaderData.Packet
        int     13h

        les     bx, [LoaderData.ReadPointer]
        call    fold_sector

        add     word [LoaderData.ReadPointer + FarPointer.Offset], LOADER_SECTOR_SIZE
        add     word [LoaderData.Packet + DiskAddressPacket.BufferOffset], LOADER_SECTOR_SIZE
        add     dword [LoaderData.Packet + DiskAddressPacket.StartSector], 1
        adc     dword [LoaderData.Packet + DiskAddressPacket.StartSector + 4], 0

        ; Go on while StartSector <= LastSector, both unsigned 64-bit:
        ; the high halves decide unless they are equal.
        mov     eax, [PatchHeader.LastSector + 4]
        cmp     eax, [LoaderData.Packet + DiskAddressPacket.StartSector + 4]
        ja      .more
        jb      .check
        mov     eax, [PatchHeader.LastSector]
        cmp     eax, [LoaderData.Packet + DiskAddressPacket.StartSector]
        jb      .check
.more:
        ; The stage must fit its 64 KB segment. Once the offset has wrapped
        ; back to the start, a further sector would overwrite the start of
        ; the stage after that part was checksummed: such a stage never runs.
        cmp     word [LoaderData.ReadPointer + FarPointer.Offset], STAGE_OFFSET
        jne     .next_sector
        jmp     short fail

.check:
        mov     eax, [LoaderData.ChecksumRegister]
        cmp     eax, [PatchHeader.StageChecksum]
        jne     fail

        mov     dl, [PatchHeader.BiosDrive]
        mov     ax, STAGE_SEGMENT
        mov     ds, ax
        mov     es, ax
        mov     ss, ax                  ; no interrupt between these two
        xor     sp, sp
        push    word 0                  ; SP = FFFEh, a zero word on top
        jmp     STAGE_SEGMENT:STAGE_OFFSET

; ---------------------------------------------------------------------------
; fold_sector: one SectorChainCrc step over one sector.
; in:  ES:BX = the sector's bytes; DS = loader segment
; out: LoaderData.ChecksumRegister updated (complemented at the sector's end)
; clobbers: EAX, BX, CX, DL
fold_sector:
        mov     eax, [LoaderData.ChecksumRegister]
        mov     cx, LOADER_SECTOR_SIZE
.byte:
        xor     al, [es:bx]
        inc     bx
        mov     dl, BITS_PER_BYTE
.bit:
        shr     eax, 1                  ; bit 0 goes to CF
        jnc     .no_xor
        xor     eax, CRC32_POLYNOMIAL
.no_xor:
        dec     dl
        jnz     .bit
        loop    .byte
        not     eax
        mov     [LoaderData.ChecksumRegister], eax
        ret

; ---------------------------------------------------------------------------
; fail: shows the message once, then counts down and restarts the PC.
; in:  DS = loader segment
fail:
        mov     si, LoaderData.Message
        call    restart_say
        ; fall through into the countdown

%include "restart.inc"

; ---------------------------------------------------------------------------
; Data at the fixed places of loader_layout.inc.

        PIN_AT  LoaderData.Message
        db      LOADER_MESSAGE, LINE_FEED, CARRIAGE_RETURN, 0

        PIN_AT  LoaderData.Packet
        istruc  DiskAddressPacket
        at .Size,          db DISK_ADDRESS_PACKET_SIZE
        at .Count,         dw 1
        at .BufferOffset,  dw STAGE_OFFSET
        at .BufferSegment, dw STAGE_SEGMENT
        at .StartSector,   dq 0         ; set from FirstSector at run time
        iend

        PIN_AT  LoaderData.ChecksumRegister
        dd      CHECKSUM_REGISTER_INITIAL

        PIN_AT  LoaderData.ReadPointer
        dw      STAGE_OFFSET, STAGE_SEGMENT

        PIN_AT  LoaderData.WorkArea
        times   LoaderData.BootSignature - LoaderData.WorkArea db 0

        PIN_AT  LoaderData.BootSignature
        dw      BOOT_SIGNATURE
