' OTPLib driven by name from VBScript, as a Windows script host drives it: registration against
' the reference server, the PIN vault, passcodes, token information and the network time.
'   cscript //nologo otplib.vbs USER AUTHCODE KEY PIN OTHERPIN LABEL
' Prints "ok ..." or "FAIL ..." per check, and "passcode=..." lines for the caller to verify with
' the server; exits 1 when a check failed. Output stays ASCII: Wine's console shows '?' otherwise.
Option Explicit

Dim failures : failures = 0
Sub Check(ok, what)
    If ok Then
        WScript.Echo "ok " & what
    Else
        WScript.Echo "FAIL " & what
        failures = failures + 1
    End If
End Sub

Dim args : Set args = WScript.Arguments
Dim user, code, key, pin, otherPin, label
user = args(0) : code = args(1) : key = args(2) : pin = args(3) : otherPin = args(4) : label = args(5)

Dim o : Set o = CreateObject("KestroAgent.OTPLib")
Dim r, ec, ed, passcode, info, ntp, second

' The two [out] strings come back in the script's own variables (by reference).
ec = 17 : ed = Null
r = o.RegisterOTP(user, "wrong", ec, ed)
Check r = -404 And ec = "PB0101" And TypeName(ed) = "String" And Len(ed) > 0, _
      "RegisterOTP with a wrong code gives the server's refusal: " & r & " " & ec & " " & ed

ec = "stale" : ed = "stale"
r = o.RegisterOTP(user, code, ec, ed)
Check r = 0 And TypeName(ec) = "String" And ec = "" And ed = "", _
      "RegisterOTP: " & r & " [" & ec & "] [" & ed & "]"

Check o.SetPIN(key, pin) = 0, "SetPIN"
passcode = o.FetchPasscode(key, pin)
Check Len(passcode) = 6 And IsNumeric(passcode), "FetchPasscode gives six digits"
WScript.Echo "passcode=" & passcode
Check o.FetchPasscode(key, "999999") = "000000", "FetchPasscode with a wrong PIN"
Check o.FetchPasscode("another key 12345678", pin) = "000000", "FetchPasscode with a wrong key"

' LABEL___30___6___0___2026<year> 01<month> 05<day>, the three date words one character each:
' read through the wrong code page they would be two.
Dim at : at = Len(label)
info = o.GetEnvInfo()
Check Left(info, at + 20) = label & "___30___6___0___2026" And Mid(info, at + 22, 3) = " 01" And _
      Mid(info, at + 26, 3) = " 05" And Len(info) = at + 29, _
      "GetEnvInfo reports the token (" & Len(info) & " characters)"

' ChangePIN reseals the record under the PIN in force; with any other PIN it leaves it alone.
Check o.ChangePIN(key, otherPin) = -3, "ChangePIN with a PIN not in force changes nothing"
Check o.FetchPasscode(key, otherPin) = "000000", "that PIN opens nothing"
Check o.ChangePIN(key, pin) = 0, "ChangePIN with the PIN in force"

' ReplacePIN (IOTPLib2, DISPID 9) moves the seed to a new PIN given the PIN in force.
Check o.ReplacePIN(key, otherPin, "975310") = -1, "ReplacePIN with a wrong old PIN"
Check o.ReplacePIN(key, pin, "975310") = 0, "ReplacePIN with the PIN in force"
Check o.FetchPasscode(key, pin) = "000000", "the old PIN opens nothing after ReplacePIN"
Check Len(o.FetchPasscode(key, "975310")) = 6, "the new PIN gives passcodes"
Check o.ReplacePIN(key, "975310", pin) = 0, "ReplacePIN back to the first PIN"
passcode = o.FetchPasscode(key, pin)
Check Len(passcode) = 6 And IsNumeric(passcode), "FetchPasscode after ChangePIN"
WScript.Echo "passcode=" & passcode
Check o.MatchPIN(pin) = -1, "MatchPIN cannot confirm a PIN without the key"

ntp = o.GetNtpTime()
Check Len(ntp) = 19 And Mid(ntp, 5, 1) = "-" And Mid(ntp, 11, 1) = " " And Mid(ntp, 14, 1) = ":", _
      "GetNtpTime: " & ntp
WScript.Echo "ntptime=" & ntp
second = o.GetNtpTimeSecond()
Check second >= 0 And second <= 59, "GetNtpTimeSecond: " & second

If failures > 0 Then WScript.Quit 1
WScript.Quit 0
