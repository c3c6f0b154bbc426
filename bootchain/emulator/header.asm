; header.asm - QuillDrv.bin's patch header, its extension and the message
; slots, everything from offset 0 up to the entry code at 2F00h. The layout
; comes from patch_header.inc; this file only emits the delivered values.
;
;   0000h  EntryCall to the entry code, magic, FirstSector, LastSector,
;          BiosDrive (the installer writes the image's location here)
;   0035h  ImageChecksum, SectorSize, MessageMode, MessageLengths
;   0100h  nine message slots of 500h bytes
;   2E00h  ChecksumLength
;   2F00h  entry code (quilldrv.asm)
;
; Until the installer writes text into the slots they hold placeholder
; glyphs: a hollow box per glyph, as many as the delivered lengths say.

        PATCH_HEADER_COMMON entry
        db      QUILLDRV_UNUSED_BYTES

        PIN_AT  QuillDrvHeader.ImageChecksum
        dd      QUILLDRV_DEFAULT_IMAGE_CHECKSUM
        dw      QUILLDRV_DEFAULT_SECTOR_SIZE
        db      QUILLDRV_DEFAULT_MESSAGE_MODE
        db      QUILLDRV_DEFAULT_MESSAGE_LENGTHS

; One 8 x 16 glyph, top row first, most significant bit leftmost.
%macro PLACEHOLDER_GLYPH 0
        db      00h, 7Eh
        times   GLYPH_HEIGHT - 4 db 42h
        db      7Eh, 00h
%endmacro

; PLACEHOLDER_SLOTS length, length, ...: slot k gets the k-th length's glyphs.
%macro PLACEHOLDER_SLOTS 1-*
  %assign slot 0
  %rep %0
        PIN_AT  QuillDrvHeader.MessageSlots + slot * MESSAGE_SLOT_SIZE
    %rep %1
        PLACEHOLDER_GLYPH
    %endrep
    %assign slot slot + 1
    %rotate 1
  %endrep
%endmacro

        PLACEHOLDER_SLOTS QUILLDRV_DEFAULT_MESSAGE_LENGTHS

        PIN_AT  QuillDrvHeader.ChecksumLength
        dw      QUILLDRV_DEFAULT_CHECKSUM_LENGTH
