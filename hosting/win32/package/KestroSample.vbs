' Kestro token sample: registers the token, seals its seed under a PIN and shows a passcode.
'   cscript //nologo KestroSample.vbs register USER AUTHCODE
'   cscript //nologo KestroSample.vbs setpin PIN
'   cscript //nologo KestroSample.vbs passcode PIN
'   cscript //nologo KestroSample.vbs info
' KestroAgent.dll must be registered first (the MSI does it; by hand: regsvr32 KestroAgent.dll,
' as administrator), and KestroConfiguration.ini must name the OTP server (see that file for
' where it is read from).
' Exit code: 0 done, 1 the call failed (or no time server answered), 2 wrong arguments.
Option Explicit

Dim args, command, o, r, errorCode, errorDesc, appKey, text
Set args = WScript.Arguments

Sub Usage(message)
    If message <> "" Then WScript.Echo message
    WScript.Echo "usage: KestroSample.vbs register USER AUTHCODE | setpin PIN | passcode PIN | info"
    WScript.Quit 2
End Sub

Sub Fail(message)
    WScript.Echo message
    WScript.Quit 1
End Sub

' Nothing reaches the token before the arguments are known to be complete.
If args.Count < 1 Then Usage ""
command = LCase(args(0))
Select Case command
Case "register"
    If args.Count <> 3 Then Usage "register needs the user's identifier and authorization code"
    If args(1) = "" Or args(2) = "" Then Usage "the identifier and the authorization code cannot be empty"
Case "setpin", "passcode"
    If args.Count <> 2 Then Usage command & " needs the PIN"
    If args(1) = "" Then Usage "the PIN cannot be empty"
Case "info"
    If args.Count <> 1 Then Usage "info takes no arguments"
Case Else
    Usage "unknown command " & args(0)
End Select

' The application's key (its first 20 characters count) seals the seed together with the PIN.
' It is the host application's secret: this sample takes it from KESTRO_APP_KEY rather than
' carrying one of its own.
If command = "setpin" Or command = "passcode" Then
    appKey = CreateObject("WScript.Shell").Environment("PROCESS")("KESTRO_APP_KEY")
    If Len(appKey) < 20 Then Usage "set KESTRO_APP_KEY to the application's key (20 characters or more)"
End If

On Error Resume Next
Set o = CreateObject("KestroAgent.OTPLib")
If Err.Number <> 0 Then Fail "KestroAgent.OTPLib cannot be created (" & Err.Description & "): register KestroAgent.dll with regsvr32"
On Error GoTo 0

Select Case command
Case "register"
    r = o.RegisterOTP(args(1), args(2), errorCode, errorDesc)
    Select Case r
    Case 0
        WScript.Echo "registered: now seal the token under a PIN with KestroSample.vbs setpin PIN"
    Case -404
        Fail "the OTP server refused the registration: " & errorCode & " " & errorDesc
    Case -101
        Fail "the OTP server could not be reached (" & errorCode & " " & errorDesc & "): check [OTPServer] IP and Port in KestroConfiguration.ini"
    Case -100
        Fail "the OTP server's name does not resolve (" & errorCode & " " & errorDesc & ")"
    Case -110
        Fail "the network could not be started (" & errorCode & " " & errorDesc & ")"
    Case -102
        Fail "the exchange with the OTP server failed (" & errorCode & " " & errorDesc & "): try again"
    Case -120, -121
        Fail "the identifier or the authorization code is too long (" & errorCode & " " & errorDesc & ")"
    Case Else
        Fail "the registration failed (" & r & "): " & errorCode & " " & errorDesc
    End Select
Case "setpin"
    r = o.SetPIN(appKey, args(1))
    Select Case r
    Case 0
        WScript.Echo "the token is sealed under the PIN: KestroSample.vbs passcode PIN shows passcodes now"
    Case -1
        ' Without the seed: never registered, or sealed already (sealing uses the seed up).
        If o.GetEnvInfo() = "" Then
            Fail "the token is not registered: run KestroSample.vbs register USER AUTHCODE first"
        Else
            Fail "the token is already sealed under a PIN: for a new PIN register again, then run setpin"
        End If
    Case -2
        Fail "the token's information is missing: register again, then run setpin"
    Case -4
        Fail "the token store could not be written"
    Case Else
        Fail "SetPIN failed (" & r & ")"
    End Select
Case "passcode"
    text = o.FetchPasscode(appKey, args(1))
    ' The token never says why a passcode is refused: a wrong PIN or key gives 000000.
    If text = "000000" Then Fail "no passcode (000000): a wrong PIN or key, or a token that is not registered and sealed"
    WScript.Echo text
Case "info"
    text = o.GetEnvInfo()
    If text = "" Then
        WScript.Echo "token: not registered"
    Else
        WScript.Echo "token: " & text
    End If
    text = o.GetNtpTime()
    If text = "" Then Fail "network time: no time server answered (see [Environment] NTPServer in KestroConfiguration.ini)"
    WScript.Echo "network time (UTC): " & text
End Select
