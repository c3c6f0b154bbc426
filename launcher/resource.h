// Resource and control numbers of the launcher; shared by the C++ code and
// the resource script, so plain macros.
#pragma once

#define IDD_STELLIXHDUPDATE_DIALOG 101
#define IDR_MAINFRAME 128

// The payload, raw-data resources in extraction order.
#define IDR_SETUP_EXE 102
#define IDR_SETUP_INI 103
#define IDR_UNINS_EXE 104
#define IDR_LOADQB_BIN 105
#define IDR_QUILLDRV_BIN 106
#define IDR_IMAGE 107
#define IDR_VISTA_IMAGE 108

#define IDC_PLEASE_WAIT 1000
#define IDC_STATUS_LABEL 1001
#define IDC_STATUS 1002
#define IDC_DETAIL 1003
#define IDC_PROMPT 1004
#define IDC_CLOSE 8

#ifndef IDOK
#define IDOK 1
#endif
