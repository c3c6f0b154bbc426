; stage.asm - loaded by the chain sector to 0000:1000h in the place of
; LoadQB.bin, it plays the loader's part: reads QuillDrv.bin to 3000h:0000h
; and enters it as the loader does (CS = DS = ES = SS = 3000h, SP = FFFEh
; over a zero word, DL = 80h). Before that it can change the BIOS data area
; and hook INT 13h and INT 19h, as StageParameters says, so that the emulator
; meets a failing disk, a BIOS without extensions, a BIOS that waits for its
; disk with interrupts on, a second fixed-disk table or a restart (INT 19h)
; or boot failure (INT 18h) it must take itself out of.
;
; Memory:
;   0000:1000h-13FFh  this program; its hooks stay there
;   0000:7000h down   the chain sector's stack until the hand-over
;
; Reports on COM1, before the hand-over:
;   stage i13=SSSS:OOOO eq=XXXX hd=XX
;   tables i41=SSSS:OOOO t41=... i46=SSSS:OOOO t46=...   (tables.inc)
; and from the INT 18h or INT 19h hook, after the emulator has unhooked:
;   int18 i13=SSSS:OOOO eq=XXXX hd=XX    or    int19 ...

%include "pc.inc"
%include "stage.inc"

        bits    16
        cpu     386
        org     STAGE_BASE

EMULATOR_SEGMENT        equ 3000h
HOST_DRIVE              equ 80h
BDA_SEGMENT             equ 0040h
BDA_EBDA_SEGMENT        equ 0Eh
BDA_EQUIPMENT           equ 10h
BDA_MEMORY_KB           equ 13h
BDA_DISK_COUNT          equ 75h
IVT_INT13               equ 13h * 4
IVT_INT18               equ 18h * 4
IVT_INT19               equ 19h * 4
IVT_INT41               equ 41h * 4
IVT_INT46               equ 46h * 4
EXT_PRESENT             equ 41h
EXT_READ                equ 42h
EXT_PARAMETERS          equ 48h
STATUS_INVALID          equ 01h
PACKET_COUNT            equ 2
PACKET_SECTOR           equ 8

        jmp     main

        times   STAGE_PARAMETERS - ($ - $$) db 0
parameters:
        istruc StageParameters
        iend

%define param(field) StageParameters. %+ field + STAGE_BASE

main:
        ; The probes' reports behind us need an 8-bit port (Bochs's BIOS
        ; leaves it at its reset value).
        UART_8N1
        xor     ax, ax
        mov     ds, ax
        cld
        mov     eax, [IVT_INT13]
        mov     [param(BiosInt13)], eax

        ; The emulator, as the loader reads it.
        push    dword [param(EmulatorSector) + 4]
        push    dword [param(EmulatorSector)]
        push    word EMULATOR_SEGMENT
        push    word 0
        push    word [param(EmulatorSectors)]
        push    word 10h
        mov     si, sp
        mov     ah, EXT_READ
        mov     dl, HOST_DRIVE
        int     13h
        jc      .read_failed
        add     sp, 16

        mov     ax, BDA_SEGMENT
        mov     es, ax
        test    word [param(Options)], STAGE_SET_EBDA
        jz      .memory
        mov     ax, [param(EbdaSegment)]
        mov     [es:BDA_EBDA_SEGMENT], ax
.memory:
        test    word [param(Options)], STAGE_SET_MEMORY
        jz      .hooks
        mov     ax, [param(MemoryKb)]
        mov     [es:BDA_MEMORY_KB], ax
.hooks:
        test    word [param(Options)], STAGE_FAIL_SECTOR | STAGE_NO_EXTENSIONS | STAGE_WAIT_INTERRUPT
        jz      .tables
        mov     eax, [IVT_INT13]
        mov     [shim_next], eax
        mov     word [IVT_INT13], shim
        mov     word [IVT_INT13 + 2], 0
.tables:
        test    word [param(Options)], STAGE_SECOND_TABLE
        jz      .restart
        mov     eax, [IVT_INT41]
        add     ax, TABLE_BYTES
        mov     [IVT_INT46], eax
.restart:
        test    word [param(Options)], STAGE_HOOK_RESTART
        jz      .report
        mov     word [IVT_INT18], int18_hook
        mov     word [IVT_INT18 + 2], 0
        mov     word [IVT_INT19], int19_hook
        mov     word [IVT_INT19 + 2], 0
.report:
        mov     si, text_stage
        call    report_state
        mov     si, text_tables
        call    report_tables

        ; The loader's hand-over.
        cli
        mov     ax, EMULATOR_SEGMENT
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        xor     sp, sp
        push    word 0
        mov     dl, HOST_DRIVE
        jmp     EMULATOR_SEGMENT:0

.read_failed:
        mov     si, text_read_failed
        call    serial_puts
        mov     al, STAGE_EXIT_READ_FAILED
        jmp     debug_exit

; report_state: "<text> i13=SSSS:OOOO eq=XXXX hd=XX" and a line break.
; in: DS = 0, SI = text / clobbers: AX, SI, ES
report_state:
        call    serial_puts
        mov     si, text_int13
        call    serial_puts
        mov     ax, [IVT_INT13 + 2]
        call    serial_hex16
        mov     al, ':'
        call    serial_putc
        mov     ax, [IVT_INT13]
        call    serial_hex16
        mov     si, text_equipment
        call    serial_puts
        mov     ax, BDA_SEGMENT
        mov     es, ax
        mov     ax, [es:BDA_EQUIPMENT]
        call    serial_hex16
        mov     si, text_disks
        call    serial_puts
        mov     al, [es:BDA_DISK_COUNT]
        call    serial_hex8
        mov     si, text_line_end
        jmp     serial_puts

; int18_hook, int19_hook: the handlers the emulator finds and must hand
; over to once it has taken itself out.
int18_hook:
        xor     ax, ax
        mov     ds, ax
        mov     si, text_int18
        call    report_state
        mov     al, STAGE_EXIT_INT18
        jmp     debug_exit
int19_hook:
        xor     ax, ax
        mov     ds, ax
        mov     si, text_int19
        call    report_state
        mov     al, STAGE_EXIT_INT19
        jmp     debug_exit

; shim: between the emulator and the BIOS's disk service.
shim:
        test    word [cs:param(Options)], STAGE_WAIT_INTERRUPT
        jz      .extensions
        ; Whatever interrupt comes first: the timer's is never far off.
        sti
        hlt
        cli
.extensions:
        test    word [cs:param(Options)], STAGE_NO_EXTENSIONS
        jz      .fail_sector
        cmp     ah, EXT_PRESENT
        je      .invalid
        cmp     ah, EXT_READ
        je      .invalid
        cmp     ah, EXT_PARAMETERS
        je      .invalid
.fail_sector:
        test    word [cs:param(Options)], STAGE_FAIL_SECTOR
        jz      .next
        cmp     ah, EXT_READ
        jne     .next
        ; Fails when FailSector lies in [sector, sector + count).
        push    eax
        push    edx
        mov     eax, [cs:param(FailSector)]
        mov     edx, [cs:param(FailSector) + 4]
        sub     eax, [si + PACKET_SECTOR]
        sbb     edx, [si + PACKET_SECTOR + 4]
        jb      .pass                           ; FailSector below the first sector
        test    edx, edx
        jnz     .pass
        cmp     eax, 0FFFFh
        ja      .pass
        cmp     ax, [si + PACKET_COUNT]
        jae     .pass
        pop     edx
        pop     eax
        mov     ah, [cs:param(FailStatus)]
        mov     word [si + PACKET_COUNT], 0
        jmp     .error
.pass:
        pop     edx
        pop     eax
.next:
        jmp     far [cs:shim_next]
.invalid:
        mov     al, ah
        push    si
        push    ds
        push    cs
        pop     ds
        mov     si, text_refused
        push    ax
        call    serial_puts
        pop     ax
        call    serial_hex8
        mov     si, text_line_end
        call    serial_puts
        pop     ds
        pop     si
        mov     ah, STATUS_INVALID
.error:
        push    bp
        mov     bp, sp
        or      word [bp + 6], 1                ; carry in the caller's flags
        pop     bp
        iret

shim_next               dd 0

%include "guest/serial.inc"
%include "tables.inc"

text_stage              db "stage", 0
text_tables             db "tables", 0
text_int18              db "int18", 0
text_int19              db "int19", 0
text_int13              db " i13=", 0
text_equipment          db " eq=", 0
text_disks              db " hd=", 0
text_line_end           db 13, 10, 0
text_refused            db "refused ", 0
text_read_failed        db "stage: the emulator could not be read", 13, 10, 0

        times   STAGE_SECTORS * 512 - ($ - $$) db 0
