' RegisterOTP against a server that stalls, with Timeout= set in KestroConfiguration.ini: it
' must come back within the limit (plus a second) with the result given, not wait on the server.
'   cscript //nologo stalled_registration.vbs LIMIT CODE NUMBER WHAT
' Prints "ok ..." or "FAIL ..." and exits 1 on a failure.
Option Explicit

Dim args : Set args = WScript.Arguments
Dim limit, code, number, what
limit = CDbl(args(0)) : code = args(1) : number = CLng(args(2)) : what = args(3)

Dim o : Set o = CreateObject("KestroAgent.OTPLib")
Dim r, ec, ed, started, took
started = Timer
r = o.RegisterOTP("alice", "1234567890", ec, ed)
took = Timer - started
If took < 0 Then took = took + 86400 ' past midnight

If r = number And ec = code And took >= limit - 0.2 And took < limit + 1 Then
    WScript.Echo "ok " & what & ": " & r & " " & ec & " after " & FormatNumber(took, 2) & " s"
    WScript.Quit 0
End If
WScript.Echo "FAIL " & what & ": " & r & " " & ec & " after " & FormatNumber(took, 2) & " s"
WScript.Quit 1
