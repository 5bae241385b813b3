' Kestro token sample: registers the token, protects its seed with a PIN and shows a passcode.
'   cscript //nologo KestroSample.vbs register USER AUTHCODE
'   cscript //nologo KestroSample.vbs setpin PIN
'   cscript //nologo KestroSample.vbs passcode PIN
'   cscript //nologo KestroSample.vbs info
' KestroAgent.dll must be registered first (regsvr32 KestroAgent.dll, as administrator), and
' KestroConfiguration.ini must name the OTP server (see that file for where it is read from).
Option Explicit

Dim args, o, r, errorCode, errorDesc, appKey
Set args = WScript.Arguments
If args.Count < 1 Then
    WScript.Echo "usage: KestroSample.vbs register USER AUTHCODE | setpin PIN | passcode PIN | info"
    WScript.Quit 2
End If

' The application's key (its first 20 characters count) seals the seed together with the PIN.
' It is the host application's secret: this sample takes it from KESTRO_APP_KEY rather than
' carrying one of its own.
appKey = CreateObject("WScript.Shell").Environment("PROCESS")("KESTRO_APP_KEY")
If (LCase(args(0)) = "setpin" Or LCase(args(0)) = "passcode") And Len(appKey) < 20 Then
    WScript.Echo "set KESTRO_APP_KEY to the application's key (20 characters or more)"
    WScript.Quit 2
End If
Set o = CreateObject("KestroAgent.OTPLib")

Select Case LCase(args(0))
Case "register"
    r = o.RegisterOTP(args(1), args(2), errorCode, errorDesc)
    If r = 0 Then
        WScript.Echo "registered; now set a PIN with: KestroSample.vbs setpin PIN"
    Else
        WScript.Echo "registration failed (" & r & "): " & errorCode & " " & errorDesc
        WScript.Quit 1
    End If
Case "setpin"
    r = o.SetPIN(appKey, args(1))
    If r <> 0 Then WScript.Echo "SetPIN failed (" & r & "): register first" : WScript.Quit 1
    WScript.Echo "PIN set"
Case "passcode"
    ' A wrong PIN (or key) gives 000000, never an error.
    WScript.Echo o.FetchPasscode(appKey, args(1))
Case "info"
    WScript.Echo o.GetEnvInfo()
    WScript.Echo "network time (UTC): " & o.GetNtpTime()
Case Else
    WScript.Echo "unknown command " & args(0)
    WScript.Quit 2
End Select
