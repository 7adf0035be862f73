// Control IDs of the configuration dialog ZEMUCFG, read by both the resource compiler and the code:
// 1001 the version text, 11xx the plug-in page, 12xx the proxy's own settings; -1 for labels.
#pragma once

#define IDC_VERSION_TEXT 1001

#define IDC_MEMBER_LIST 1101
#define IDC_RELOAD 1104
#define IDC_CONFIG 1105
#define IDC_INFO 1106
#define IDC_ENABLE 1107
#define IDC_REFERENCE_BUTTON 1111
#define IDC_REFERENCE_MASKS 1112
#define IDC_MASK_HELP 1113
#define IDC_MASK_LIST 1114

#define IDC_FOLDER_BUTTON 1201
#define IDC_FOLDER 1202
#define IDC_POLICY_NONE 1211
#define IDC_POLICY_FIRSTLY 1212
#define IDC_POLICY_ABSOLUTELY 1213
#define IDC_EMPTY_ALL 1214
#define IDC_EMPTY_SKIP 1215
#define IDC_PLUGIN_INFO 1221
#define IDC_PLUGIN_HOLD 1222
#define IDC_CACHE_OFF 1231
#define IDC_CACHE_FLEXIBLE 1232
#define IDC_CACHE_FIXED 1233

#define IDC_LABEL (-1)
