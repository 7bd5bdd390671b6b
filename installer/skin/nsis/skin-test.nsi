; Test installer for the skin plug-in: skins its window, an nsDialogs page with its controls, the
; buttons and the progress page. Built for x86 (the real target) and amd64 (run under wine).
;   makensis -DTARGET=x86|amd64 -DPLUGIN_DIR=<folder with VeluneSkin.dll> -DOUTFILE=<exe> [-DRESULTS=<file>]
Unicode true
!if "${TARGET}" == "amd64"
  Target amd64-unicode
  !addplugindir /amd64-unicode "${PLUGIN_DIR}"
!else
  Target x86-unicode
  !addplugindir /x86-unicode "${PLUGIN_DIR}"
!endif
!ifndef RESULTS
  !define RESULTS "$TEMP\velune-skin-results.txt"
!endif

!include nsDialogs.nsh
!include LogicLib.nsh
!include WinMessages.nsh

Name "Velune Skin Test"
Caption "Velune Skin Test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$TEMP\VeluneSkinTest"
AutoCloseWindow true
ShowInstDetails nevershow

Page custom WelcomeShow
Page instfiles "" InstFilesShow

Var Dialog
Var Results

; Nothing here keeps the plug-in loaded: it does that itself. The results record whether it still is.
!macro Skin FN HANDLE KIND
  VeluneSkin::${FN} "${HANDLE}" "${KIND}"
!macroend

!macro RecordLoaded KEY
  System::Call 'kernel32::GetModuleHandleW(w "$PLUGINSDIR\VeluneSkin.dll") p.r9'
  ${If} $9 P<> 0
    FileWrite $Results "${KEY}=1$\r$\n"
  ${Else}
    FileWrite $Results "${KEY}=0$\r$\n"
  ${EndIf}
!macroend

Function .onGUIInit
  InitPluginsDir
  FileOpen $Results "${RESULTS}" w
  File "/oname=$PLUGINSDIR\logo.ico" "${NSISDIR}\Contrib\Graphics\Icons\modern-install.ico"
  ; Only the buttons and the page area stay; the stock header, branding and lines would cover the page.
  StrCpy $1 0
  ${Do}
    FindWindow $1 "" "" $HWNDPARENT $1
    ${IfThen} $1 == 0 ${|} ${ExitDo} ${|}
    System::Call 'user32::GetDlgCtrlID(p r1) i .r2'
    ${If} $2 <> 1
    ${AndIf} $2 <> 2
      ShowWindow $1 ${SW_HIDE}
    ${EndIf}
  ${Loop}
  VeluneSkin::Frame "$PLUGINSDIR\logo.ico"
  GetDlgItem $0 $HWNDPARENT 1
  System::Call 'user32::SetWindowPos(p r0, p 0, i 520, i 370, i 140, i 40, i 0x14)'
  !insertmacro Skin Button $0 0
  GetDlgItem $0 $HWNDPARENT 2
  System::Call 'user32::SetWindowPos(p r0, p 0, i 370, i 370, i 140, i 40, i 0x14)'
  !insertmacro Skin Button $0 1
  ; The skinned main window lives on only while the plug-in stays loaded.
  !insertmacro RecordLoaded gui-init-loaded
FunctionEnd

Function WelcomeShow
  nsDialogs::Create 1018
  Pop $Dialog
  ${NSD_CreateLabel} 40 170 600 32 "欢迎安装 Quillo 桌面版"
  Pop $0
  ${NSD_CreateLabel} 40 205 600 22 "安装程序将把 Quillo 安装到下面的文件夹"
  Pop $1
  ${NSD_CreateText} 40 240 600 36 "$INSTDIR"
  Pop $2
  ${NSD_CreateCheckbox} 40 290 400 24 "我已阅读并同意用户协议"
  Pop $3
  ${NSD_Check} $3
  ; The skin paints the labels' background itself; transparent labels would be painted over by the page.
  System::Call 'user32::SetWindowLongPtrW(p r0, i ${GWL_EXSTYLE}, p 0)'
  System::Call 'user32::SetWindowLongPtrW(p r1, i ${GWL_EXSTYLE}, p 0)'

  !insertmacro Skin Page $Dialog 1
  !insertmacro Skin Label $0 1
  !insertmacro Skin Label $1 0
  !insertmacro Skin Input $2 0
  !insertmacro Skin Input $3 1
  nsDialogs::CreateControl msctls_progress32 ${WS_CHILD}|${WS_VISIBLE} 0 40 335 600 10 ""
  Pop $4
  SendMessage $4 ${PBM_SETRANGE32} 0 100
  SendMessage $4 ${PBM_SETPOS} 40 0
  !insertmacro Skin Input $4 2
  !insertmacro RecordLoaded page-loaded
  nsDialogs::Show
FunctionEnd

Function InstFilesShow
  FindWindow $0 "#32770" "" $HWNDPARENT
  !insertmacro Skin Page $0 1
  GetDlgItem $1 $0 1004
  !insertmacro Skin Input $1 2
FunctionEnd

Section "Main"
  !insertmacro RecordLoaded section-loaded
  FileWrite $Results "section=done$\r$\n"
  FileClose $Results
SectionEnd

; The last thing the installer does before it ends: the test can tell an installer that ran to its
; end from one that was stopped on the way.
Function .onGUIEnd
  FileOpen $Results "${RESULTS}" a
  FileSeek $Results 0 END
  FileWrite $Results "gui-end=1$\r$\n"
  FileClose $Results
FunctionEnd
