// Control numbers of the source's dialog (dialog.rc).
#pragma once

#define IDD_ORVAND_SOURCE 100
#define IDC_DEVICE 101
#define IDC_MODE 102
#define IDC_RESOLUTION 103
#define IDC_LEFT 104
#define IDC_TOP 105
#define IDC_WIDTH 106
#define IDC_HEIGHT 107
#define IDC_RANGE 108
#define IDC_BED 109
