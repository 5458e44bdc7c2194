; The Windows installer, kestro-setup.exe, made by makensis (scripts/windows.sh):
;   makensis -DVERSION=4.0.0 -DBUILD_DIR=<build-windows> -DSOURCE_DIR=<repository> -DOUT_FILE=<exe>
;            [-DWITH_WINDOW] data/windows/kestro.nsi
; It installs kestro-cli.exe, kestro.exe (with -DWITH_WINDOW, when the build has the window), the
; README and the licence into Program Files\Kestro for all users, a Start-menu entry for the
; window, and an uninstaller registered in Add/Remove Programs. Russian and English pages.
; A silent install: kestro-setup.exe /S [/D=C:\folder]; a silent removal: uninstall.exe /S.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!ifndef VERSION | BUILD_DIR | SOURCE_DIR | OUT_FILE
  !error "VERSION, BUILD_DIR, SOURCE_DIR and OUT_FILE must be defined (-D)"
!endif

!define PRODUCT "Kestro"
!define PUBLISHER "Kestro developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestro"
!define START_MENU "$SMPROGRAMS\Kestro"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Kestro"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "GPL-3.0-or-later"

!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${SOURCE_DIR}/LICENSE"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!ifdef WITH_WINDOW
  !define MUI_FINISHPAGE_RUN "$INSTDIR\kestro.exe"
!endif
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the default; the installer follows the system's language otherwise.
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

LangString NeedsWin64 ${LANG_RUSSIAN} "Kestro работает только в 64-разрядной Windows."
LangString NeedsWin64 ${LANG_ENGLISH} "Kestro needs 64-bit Windows."
LangString ReadmeLink ${LANG_RUSSIAN} "Kestro - описание"
LangString ReadmeLink ${LANG_ENGLISH} "Kestro - README"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "$(NeedsWin64)" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Kestro" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}/kestro-cli.exe"
!ifdef WITH_WINDOW
  File "${BUILD_DIR}/kestro.exe"
!endif
  File "/oname=README.txt" "${SOURCE_DIR}/README.md"
  File "/oname=LICENSE.txt" "${SOURCE_DIR}/LICENSE"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${START_MENU}"
!ifdef WITH_WINDOW
  CreateShortcut "${START_MENU}\Kestro.lnk" "$INSTDIR\kestro.exe" "" "$INSTDIR\kestro.exe" 0
!endif
  CreateShortcut "${START_MENU}\$(ReadmeLink).lnk" "$INSTDIR\README.txt"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
!ifdef WITH_WINDOW
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestro.exe"
!endif
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecMain} $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  ; Only what the installer put there: a file the operator left in the folder keeps it.
  Delete "$INSTDIR\kestro.exe"
  Delete "$INSTDIR\kestro-cli.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "${START_MENU}\Kestro.lnk"
  Delete "${START_MENU}\Kestro - описание.lnk"
  Delete "${START_MENU}\Kestro - README.lnk"
  RMDir "${START_MENU}"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
