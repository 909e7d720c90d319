; The Windows installer, "TALVEN Setup <version>.exe", built by makensis from
; cmake/windows-installer.cmake.
;
; It installs for the current user alone, with no administrator rights, into
; %LOCALAPPDATA%\Programs\TALVEN: the program, its uninstaller, a Start-menu shortcut, the entry
; in the list of installed programs, the "talven" link handler (as the program registers it
; itself, and never over another program's) and the start at sign-in. "/S" installs silently;
; "--force-run" starts the installed program afterwards, silent or not. The program's update
; starts it with "/S" (and "--force-run" to restart), possibly while the old process is still
; ending, which is why the files are replaced only once no TALVEN of this folder runs.
;
; Defines given by the build (makensis -D...):
;   VERSION   the program's version, three numbers ("0.4.6")
;   PROGRAM   the talven.exe to install (already signed when the build signs)
;   ICON      the program's icon
;   OUTFILE   the installer to write
;   SETTINGS  a file of the build's further defines: PUBLISHER (the maker, as the list of
;             installed programs and the file properties name it), COPYRIGHT (the notice of the
;             version information), ABOUT_URL and HELP_URL (the service and its help, for the
;             list of installed programs), FINISH_BITMAP (the finish page's picture, 164 x 314)
;   DESCRIBE  a command that sets, in place, the description of the file named by its next to
;             last argument to its last one (the installer's own, see below)
;   SIGN      optional: a command that signs, in place, the file named by its last argument;
;             the uninstaller and the installer are signed with it as they are made
;
; Exit codes besides NSIS's own (0 done, 1 cancelled, 2 failed): 3 when another TALVEN Setup or
; uninstaller is running, 4 when a newer TALVEN is installed and the run was not told
; "--allow-downgrade" (silent) or the person said no.

!ifndef VERSION | PROGRAM | ICON | OUTFILE | SETTINGS | DESCRIBE
  !error "VERSION, PROGRAM, ICON, OUTFILE, SETTINGS and DESCRIBE must be defined"
!endif
!include "${SETTINGS}"
!ifndef PUBLISHER | COPYRIGHT | ABOUT_URL | HELP_URL | FINISH_BITMAP
  !error "SETTINGS must define PUBLISHER, COPYRIGHT, ABOUT_URL, HELP_URL and FINISH_BITMAP"
!endif

Unicode true
; The program is a 64-bit one, and so is its installer: on the Windows it runs on, the registry
; and folders it sees are the program's own.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "TALVEN"
!define EXE "talven.exe"
!define UNINSTALLER "Uninstall TALVEN.exe"
; The program's application identifier: it also names its data folders.
!define APP_ID "app.talven.desktop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Where Settings and Task Manager keep their switch of a Run value (the program reads it too).
!define RUN_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define LINK_KEY "Software\Classes\talven"
; How long a running TALVEN may take to end once asked: its quit gives the page up to 2.5 s to
; end a session, then the process ends.
!define QUIT_WAIT_MS 20000
!define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
; One installer or uninstaller at a time, for this user's session: a second one would write
; the same files and keys in between the first one's steps.
!define SETUP_MUTEX "Local\${APP_ID}.setup"
!define ERROR_ALREADY_EXISTS 183
; The installer and the uninstaller share their version information (NSIS makes one from the
; other); it holds the uninstaller's description, and the installer's own, which is shorter, is
; written over it once the installer is made (DESCRIBE).
!define UNINSTALLER_DESCRIPTION "Uninstalls ${PRODUCT}"
!define INSTALLER_DESCRIPTION "${PRODUCT} Setup"

; The WebView2 runtime, found as the program finds it (webview2_runtime.cpp).
!define RUNTIME_APP "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_STATE_KEY "Software\Microsoft\EdgeUpdate\ClientState\${RUNTIME_APP}"
!define RUNTIME_CLIENT_KEY "SOFTWARE\Microsoft\EdgeUpdate\Clients\${RUNTIME_APP}"
!define RUNTIME_DLL "EBWebView\x64\EmbeddedBrowserWebView.dll"
!define RUNTIME_OLDEST "86.0.616.0"
!define RUNTIME_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

; First the description, then the signature over it.
!finalize '${DESCRIBE} "%1" "${INSTALLER_DESCRIPTION}"' = 0
!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include MUI2.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update goes where the installed copy is, also when that was chosen with /D=; /D= itself
; still wins.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var ForceRun
Var RuntimeMissing
Var FinishText
; The version of the installed TALVEN, as its entry in the list of installed programs says.
Var InstalledVersion

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${FINISH_BITMAP}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "$(talven_start_program)"
!define MUI_FINISHPAGE_TEXT "$FinishText"
; Room for the note on the start at sign-in above the Start checkbox.
!define MUI_FINISHPAGE_TEXT_LARGE
!insertmacro MUI_PAGE_INSTFILES
; The page functions belong to the page inserted next.
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The program's languages; the first one is the fallback. Which one is used is chosen as the
; program chooses its own (ChooseLanguage).
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SerbianLatin"
!insertmacro MUI_LANGUAGE "Croatian"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "Portuguese"
!insertmacro MUI_LANGUAGE "Indonesian"
!insertmacro MUI_LANGUAGE "Hindi"
!insertmacro MUI_LANGUAGE "Ukrainian"
!insertmacro MUI_LANGUAGE "Arabic"
!include "${__FILEDIR__}/talven-texts.nsh"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${UNINSTALLER_DESCRIPTION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${COPYRIGHT}"


; ---------------------------------------------------------------------------------------------
; Shared by the installer and the uninstaller (NSIS keeps their functions apart: "un.").
!macro TALVEN_SHARED_FUNCTIONS un

; $0 := how many processes run this folder's talven.exe. Uses $1-$9.
Function ${un}CountRunning
  StrCpy $0 0
  ; Room for 8,192 process ids.
  System::Alloc 32768
  Pop $1
  System::Call 'psapi::EnumProcesses(p r1, i 32768, *i 0 r2) i .r3'
  ${If} $3 <> 0
    IntOp $2 $2 / 4
    StrCpy $4 0
    ${DoWhile} $4 < $2
      IntOp $5 $4 * 4
      IntPtrOp $5 $1 + $5
      System::Call '*$5(i .r6)'
      System::Call 'kernel32::OpenProcess(i ${PROCESS_QUERY_LIMITED_INFORMATION}, i 0, i r6) p .r7'
      ${If} $7 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r7, i 0, w .r8, *i ${NSIS_MAX_STRLEN}) i .r9'
        ; File names compare without regard to case, as StrCmp does.
        ${If} $9 <> 0
        ${AndIf} $8 == "$INSTDIR\${EXE}"
          IntOp $0 $0 + 1
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r7)'
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
  ${EndIf}
  System::Free $1
FunctionEnd

; Ends a TALVEN that runs from this folder before its files are touched: the program's own
; hand-over ("talven.exe --quit" asks the running instance to quit as from its tray), then a
; wait for every process of the file to end. Aborts when one is still there after the limit
; and the person does not retry (silent: at once, exit code 2). Uses $0-$9 and $R0.
Function ${un}QuitRunning
  Call ${un}CountRunning
  ${If} $0 = 0
    Return
  ${EndIf}
  ; Asked first, as it could hold what the person is doing; a silent run (an update the program
  ; itself started) goes on.
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(talven_close_running)" /SD IDOK IDOK ask
  DetailPrint "$(talven_not_changed)"
  SetErrorLevel 1
  Abort "$(talven_not_changed)"
  ask:
  DetailPrint "Closing ${PRODUCT}..."
  ; Not waited for: the hand-over itself is a short run of the same file, counted below.
  Exec '"$INSTDIR\${EXE}" --quit'
  StrCpy $R0 0
  ${Do}
    Sleep 250
    Call ${un}CountRunning
    ${If} $0 = 0
      Return
    ${EndIf}
    IntOp $R0 $R0 + 250
  ${LoopUntil} $R0 >= ${QUIT_WAIT_MS}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(talven_still_running)" /SD IDCANCEL IDRETRY ask
  DetailPrint "$(talven_not_changed)"
  SetErrorLevel 2
  Abort "$(talven_not_changed)"
FunctionEnd

; $0 := the language of a locale name ($0, "de-AT", "sr-Latn-RS"), read as the program reads
; one: the part before the first "-", "_", "." or "@", as a two-letter code of its languages or
; "cnr"; empty for any other. Uses $1-$3.
Function ${un}LanguageOfLocale
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
    ${OrIf} $2 == "-"
    ${OrIf} $2 == "_"
    ${OrIf} $2 == "."
    ${OrIf} $2 == "@"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $3 $0 $1
  StrCpy $0 ""
  ; StrCmp (==) ignores case, as the program does for these codes.
  ${Select} $3
    ${Case} "en"
      StrCpy $0 ${LANG_ENGLISH}
    ${Case4} "sr" "sh" "me" "cnr"
      StrCpy $0 ${LANG_SERBIANLATIN}
    ${Case2} "hr" "bs"
      StrCpy $0 ${LANG_CROATIAN}
    ${Case} "de"
      StrCpy $0 ${LANG_GERMAN}
    ${Case} "fr"
      StrCpy $0 ${LANG_FRENCH}
    ${Case} "es"
      StrCpy $0 ${LANG_SPANISH}
    ${Case} "pt"
      StrCpy $0 ${LANG_PORTUGUESE}
    ${Case2} "id" "in"
      StrCpy $0 ${LANG_INDONESIAN}
    ${Case} "hi"
      StrCpy $0 ${LANG_HINDI}
    ${Case} "uk"
      StrCpy $0 ${LANG_UKRAINIAN}
    ${Case} "ar"
      StrCpy $0 ${LANG_ARABIC}
  ${EndSelect}
FunctionEnd

; The language, as the program chooses its own when the person has chosen none: the first of
; the user's interface language and the user's locale that is one of the program's languages
; and not English; else English. Uses $0-$5.
Function ${un}ChooseLanguage
  StrCpy $5 ${LANG_ENGLISH}
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r4'
  System::Call 'kernel32::LCIDToLocaleName(i r4, w .r0, i 85, i 0) i .r4'
  ${If} $4 > 1
    Call ${un}LanguageOfLocale
    ${If} $0 != ""
    ${AndIf} $0 != ${LANG_ENGLISH}
      StrCpy $5 $0
    ${EndIf}
  ${EndIf}
  ${If} $5 == ${LANG_ENGLISH}
    System::Call 'kernel32::GetUserDefaultLocaleName(w .r0, i 85) i .r4'
    ${If} $4 > 1
      Call ${un}LanguageOfLocale
      ${If} $0 != ""
        StrCpy $5 $0
      ${EndIf}
    ${EndIf}
  ${EndIf}
  StrCpy $LANGUAGE $5
FunctionEnd

; Ends this run at once, having changed nothing, when another installer or uninstaller of
; TALVEN runs (exit code 3). The mutex is this process's until it ends. Uses $0-$1.
Function ${un}OneAtATime
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_MUTEX}") p .r1 ?e'
  Pop $0
  ${If} $1 P= 0
  ${OrIf} $0 = ${ERROR_ALREADY_EXISTS}
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(talven_another_setup)" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

; $0 := the program an open command ($0) starts: its first word, split as programs split their
; command lines (CommandLineToArgvW); empty when there is none. Uses $1-$4.
Function ${un}CommandProgram
  ; A line of spaces and tabs only would name the installer itself.
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
      StrCpy $0 ""
      Return
    ${EndIf}
    ${If} $2 != " "
    ${AndIf} $2 != "$\t"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  System::Call 'shell32::CommandLineToArgvW(w r0, *i 0 r3) p .r4'
  StrCpy $0 ""
  ${If} $4 P<> 0
    ${If} $3 > 0
      System::Call '*$4(p .r2)'
      ; Copied up to its end: the block holds only as much as the command line had.
      System::Call 'kernel32::lstrcpynW(w .r0, p r2, i ${NSIS_MAX_STRLEN}) p'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r4)'
  ${EndIf}
FunctionEnd

; $0 := the program that "talven" links start, empty when no program has them. Uses $1-$4.
Function ${un}LinkProgram
  ClearErrors
  ReadRegStr $0 HKCU "${LINK_KEY}\shell\open\command" ""
  ; Another type than a string is no command (the program reads it so too).
  ${If} ${Errors}
    StrCpy $0 ""
    Return
  ${EndIf}
  Call ${un}CommandProgram
FunctionEnd

!macroend
!insertmacro TALVEN_SHARED_FUNCTIONS ""
!insertmacro TALVEN_SHARED_FUNCTIONS "un."

; ---------------------------------------------------------------------------------------------
; The WebView2 runtime.

; $2 := 1 when $1 is a runtime version the program accepts: four dot-separated decimal numbers,
; not all zero (how the runtime's installer marks one that is gone), at least RUNTIME_OLDEST.
; Uses $3-$9.
Function RuntimeVersionOk
  StrCpy $2 ""
  StrLen $3 $1
  StrCpy $4 0  ; position
  StrCpy $5 0  ; dots
  StrCpy $6 0  ; digits of the current number
  StrCpy $7 1  ; all zero so far
  ${Do}
    ${If} $4 >= $3
      ${Break}
    ${EndIf}
    StrCpy $8 $1 1 $4
    ${If} $8 == "."
      ${If} $6 = 0
        Return
      ${EndIf}
      IntOp $5 $5 + 1
      StrCpy $6 0
    ${ElseIf} $8 S>= "0"
    ${AndIf} $8 S<= "9"
      IntOp $6 $6 + 1
      ${If} $6 > 9
        Return
      ${EndIf}
      ${If} $8 != "0"
        StrCpy $7 0
      ${EndIf}
    ${Else}
      Return
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  ${If} $6 = 0
  ${OrIf} $5 <> 3
  ${OrIf} $7 = 1
    Return
  ${EndIf}
  ${VersionCompare} $1 "${RUNTIME_OLDEST}" $9
  ${If} $9 = 2
    Return
  ${EndIf}
  StrCpy $2 1
FunctionEnd

; $0 := 1 when $1, a runtime's version folder as the runtime records it, is usable: an absolute
; path whose last part is an accepted version and which holds the DLL. Uses $1-$9.
Function RuntimeFolderOk
  StrCpy $0 ""
  ${If} $1 == ""
    Return
  ${EndIf}
  StrCpy $2 $1 1 -1
  ${If} $2 == "\"
    StrCpy $1 $1 -1
  ${EndIf}
  StrCpy $2 $1 2 1
  StrCpy $3 $1 2
  ${If} $2 != ":\"
  ${AndIf} $3 != "\\"
    Return
  ${EndIf}
  Push $1
  ${GetFileName} $1 $1
  Call RuntimeVersionOk
  Pop $1
  ${If} $2 == 1
  ${AndIf} ${FileExists} "$1\${RUNTIME_DLL}"
    StrCpy $0 1
  ${EndIf}
FunctionEnd

; $0 := 1 when a version registration is usable: version $1 ("pv"), its folder under the
; registration's location $R1 when absolute, else under the usual root $R2. Uses $1-$9.
Function RuntimeRegistrationOk
  StrCpy $0 ""
  Call RuntimeVersionOk
  ${If} $2 != 1
    Return
  ${EndIf}
  StrCpy $3 $R1 2 1
  StrCpy $4 $R1 2
  ${If} $3 == ":\"
  ${OrIf} $4 == "\\"
    ${If} ${FileExists} "$R1\$1\${RUNTIME_DLL}"
      StrCpy $0 1
      Return
    ${EndIf}
  ${EndIf}
  ${If} $R2 != ""
  ${AndIf} ${FileExists} "$R2\Microsoft\EdgeWebView\Application\$1\${RUNTIME_DLL}"
    StrCpy $0 1
  ${EndIf}
FunctionEnd

; $0 := 1 when the program will find a WebView2 runtime, in its order: the folder that
; WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names (alone, when set); the runtime's record of its folder
; ("EBWebView" under ClientState), the user's then the machine's; then the version registrations
; ("pv" under Clients), the machine's then the user's. The machine's keys are in the 32-bit view
; of the registry, where the runtime's 32-bit updater writes them.
Function FindRuntime
  ReadEnvStr $1 WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  ${If} $1 != ""
    StrCpy $2 $1 2 1
    StrCpy $3 $1 2
    ${If} $2 != ":\"
    ${AndIf} $3 != "\\"
      StrCpy $1 "$INSTDIR\$1"
    ${EndIf}
    StrCpy $0 ""
    ${If} ${FileExists} "$1\${RUNTIME_DLL}"
      StrCpy $0 1
    ${EndIf}
    Return
  ${EndIf}

  ReadRegStr $1 HKCU "${RUNTIME_STATE_KEY}" "EBWebView"
  Call RuntimeFolderOk
  ${If} $0 == 1
    Return
  ${EndIf}
  SetRegView 32
  ReadRegStr $1 HKLM "${RUNTIME_STATE_KEY}" "EBWebView"
  SetRegView lastused
  Call RuntimeFolderOk
  ${If} $0 == 1
    Return
  ${EndIf}

  SetRegView 32
  ReadRegStr $1 HKLM "${RUNTIME_CLIENT_KEY}" "pv"
  ReadRegStr $R1 HKLM "${RUNTIME_CLIENT_KEY}" "location"
  SetRegView lastused
  ReadEnvStr $R2 "ProgramFiles(x86)"
  ${If} $R2 == ""
    ReadEnvStr $R2 "ProgramFiles"
  ${EndIf}
  Call RuntimeRegistrationOk
  ${If} $0 == 1
    Return
  ${EndIf}
  ReadRegStr $1 HKCU "${RUNTIME_CLIENT_KEY}" "pv"
  ReadRegStr $R1 HKCU "${RUNTIME_CLIENT_KEY}" "location"
  StrCpy $R2 $LOCALAPPDATA
  Call RuntimeRegistrationOk
FunctionEnd

; ---------------------------------------------------------------------------------------------
; The installer.

; Ends the install as failed, also when silent (exit code 2): a step that did not take would
; otherwise leave an install reported as done without it.
!macro FAIL_INSTALL what
  DetailPrint "${what}"
  SetErrorLevel 2
  Abort "${what}"
!macroend

Function .onInit
  SetShellVarContext current
  Call ChooseLanguage
  Call OneAtATime
  StrCpy $ForceRun ""
  StrCpy $RuntimeMissing ""
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "--force-run" $1
  ${IfNot} ${Errors}
    StrCpy $ForceRun 1
  ${EndIf}

  ; Not over a newer version unless asked to: interactive, the person is asked; silent, only
  ; with "--allow-downgrade". The same version again is a repair and goes on.
  ClearErrors
  ReadRegStr $InstalledVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${IfNot} ${Errors}
  ${AndIf} $InstalledVersion != ""
    ${VersionCompare} $InstalledVersion "${VERSION}" $0
    ClearErrors
    ${GetOptions} $R0 "--allow-downgrade" $1
    ${If} $0 = 1
    ${AndIf} ${Errors}
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(talven_downgrade)" /SD IDNO IDYES downgrade
      SetErrorLevel 4
      Quit
      downgrade:
    ${EndIf}
  ${EndIf}

  ; Silent: the program itself says so when it starts without a runtime.
  ${IfNot} ${Silent}
    Call FindRuntime
    ${If} $0 != 1
      MessageBox MB_YESNO|MB_ICONINFORMATION "$(talven_runtime_missing)" IDYES +2
      Abort
      StrCpy $RuntimeMissing 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; $0 := 1 when the start at sign-in starts this folder's program: the Run value names it and
; the system's switch for it (an odd first byte) does not say off, as the program reads it.
; Uses $1-$6.
Function StartsAtSignIn
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${If} ${Errors}
    StrCpy $0 ""
    Return
  ${EndIf}
  Call CommandProgram
  ${If} $0 != "$INSTDIR\${EXE}"
    StrCpy $0 ""
    Return
  ${EndIf}
  StrCpy $0 1
  System::Alloc 64
  Pop $5
  ; HKEY_CURRENT_USER, sign-extended as the system declares it; RRF_RT_REG_BINARY.
  System::Call 'advapi32::RegGetValueW(p -2147483647, w "${RUN_APPROVED_KEY}", w "${PRODUCT}", i 0x8, p 0, p r5, *i 64) i .r4'
  ${If} $4 = 0
    System::Call '*$5(&i1 .r6)'
    IntOp $6 $6 & 1
    ${If} $6 = 1
      StrCpy $0 ""
    ${EndIf}
  ${EndIf}
  System::Free $5
FunctionEnd

Function FinishPagePre
  ; With "--force-run" the program starts by itself once the files are in place.
  ${If} $ForceRun == 1
    Abort
  ${EndIf}
  StrCpy $FinishText "$(MUI_TEXT_FINISH_INFO_TEXT)"
  Call StartsAtSignIn
  ${If} $0 == 1
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$(talven_starts_at_sign_in)"
  ${EndIf}
FunctionEnd

Function FinishPageShow
  ; Finish would lead straight to the program's own "needs the runtime" message.
  ${If} $RuntimeMissing == 1
    ${NSD_Uncheck} $mui.FinishPage.Run
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call QuitRunning
  ; An installed copy in another folder than this one (/D= named a new place) moves here: it is
  ; ended first and its files go once these are in place, and its start at sign-in follows, so
  ; that no second copy is left to start at every sign-in.
  ClearErrors
  ReadRegStr $R8 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} ${Errors}
  ${OrIf} $R8 == "$INSTDIR"
  ${OrIfNot} ${FileExists} "$R8\${EXE}"
    StrCpy $R8 ""
  ${EndIf}
  ${If} $R8 != ""
    StrCpy $R7 "$INSTDIR"
    StrCpy $INSTDIR "$R8"
    Call QuitRunning
    StrCpy $INSTDIR "$R7"
  ${EndIf}
  ; A first install turns the start at sign-in on; over an earlier install the person's choice
  ; (the program's switch) stays.
  ClearErrors
  ReadRegStr $R9 HKCU "${UNINSTALL_KEY}" "UninstallString"
  ${If} ${Errors}
    StrCpy $R9 "fresh"
  ${Else}
    StrCpy $R9 ""
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; A file that cannot be written is a failed install, also when silent (where the file error's
  ; question is answered with "ignore").
  ClearErrors
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro FAIL_INSTALL "$(talven_files_failed)"
  ${EndIf}

  ClearErrors
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ${If} ${Errors}
    !insertmacro FAIL_INSTALL "$(talven_shortcut_failed)"
  ${EndIf}

  ; The link handler, value for value as the program writes it at every start
  ; (win_link_registration.cpp), unless another program's file has the links.
  Call LinkProgram
  ${GetFileName} $0 $1
  ${If} $0 != ""
  ${AndIf} $1 != "${EXE}"
    DetailPrint "talven links go to $0; left to it"
  ${Else}
    ClearErrors
    WriteRegStr HKCU "${LINK_KEY}" "" "URL:${PRODUCT}"
    WriteRegStr HKCU "${LINK_KEY}" "URL Protocol" ""
    WriteRegStr HKCU "${LINK_KEY}\DefaultIcon" "" '"$INSTDIR\${EXE}",0'
    WriteRegStr HKCU "${LINK_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'
    ${If} ${Errors}
      !insertmacro FAIL_INSTALL "$(talven_link_failed)"
    ${EndIf}
  ${EndIf}

  ${If} $R9 == "fresh"
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}" --background'
    ; A switch left by an earlier installation would keep it off.
    DeleteRegValue HKCU "${RUN_APPROVED_KEY}" "${PRODUCT}"
  ${EndIf}

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  ; The day of this install, as the list of installed programs shows it (YYYYMMDD).
  ${GetTime} "" "L" $3 $4 $5 $6 $7 $8 $9
  ClearErrors
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallDate" "$5$4$3"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${ABOUT_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${HELP_URL}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    ; Without it the program could not be uninstalled from Settings.
    !insertmacro FAIL_INSTALL "$(talven_entry_failed)"
  ${EndIf}

  ${If} $R8 != ""
    ClearErrors
    ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
    ${IfNot} ${Errors}
      Call CommandProgram
      ${If} $0 == "$R8\${EXE}"
        WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}" --background'
      ${EndIf}
    ${EndIf}
    Delete "$R8\${EXE}"
    Delete "$R8\${UNINSTALLER}"
    ; Only when empty, as the uninstaller leaves it.
    RMDir "$R8"
  ${EndIf}
SectionEnd

Function .onInstSuccess
  ${If} $ForceRun == 1
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; The uninstaller: everything above goes; the person's preferences, logs and webview profile
; (%LOCALAPPDATA%\${APP_ID}, %APPDATA%\${APP_ID}) stay.

; $0 := the program of the start at sign-in, empty when there is none. Uses $1-$4.
Function un.StartAtSignInProgram
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${If} ${Errors}
    StrCpy $0 ""
    Return
  ${EndIf}
  Call un.CommandProgram
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Call un.ChooseLanguage
  Call un.OneAtATime
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.QuitRunning

  ; The link handler and the start at sign-in only while they still start this folder's program.
  Call un.LinkProgram
  ${If} $0 == "$INSTDIR\${EXE}"
    DeleteRegKey HKCU "${LINK_KEY}"
  ${EndIf}
  Call un.StartAtSignInProgram
  ${If} $0 == "$INSTDIR\${EXE}"
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
    DeleteRegValue HKCU "${RUN_APPROVED_KEY}" "${PRODUCT}"
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: whatever else someone put there is not ours to remove.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Where the program downloads its updates (the system's temporary folder + talven-update):
  ; nothing in it is of use without the program.
  RMDir /r "$TEMP\talven-update"
SectionEnd
