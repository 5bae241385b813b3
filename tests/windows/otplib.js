// OTPLib driven by name from JScript: the flow of otplib.vbs on a token registered beforehand,
// and the Korean date words of GetEnvInfo checked by their UTF-16 code units (what the console
// cannot show). JScript passes every argument by value, so RegisterOTP, whose error code and
// description are [out] strings, is refused before it reaches the server:
//   cscript //nologo otplib.js refuse USER AUTHCODE    (RegisterOTP must throw)
//   cscript //nologo otplib.js use USER AUTHCODE KEY PIN OTHERPIN LABEL
// Prints "ok ..." or "FAIL ..." per check and "passcode=..." lines; exits 1 when a check failed.
var failures = 0;
function check(ok, what) {
    WScript.Echo((ok ? "ok " : "FAIL ") + what);
    if (!ok)
        failures++;
}

var args = WScript.Arguments;
var mode = args(0), user = args(1), code = args(2);

var o = new ActiveXObject("KestroAgent.OTPLib");
if (mode == "refuse") {
    var refused = false;
    try {
        o.RegisterOTP(user, code, "", "");
    } catch (e) {
        refused = true;
    }
    check(refused, "RegisterOTP with its out strings by value is refused");
    WScript.Quit(failures > 0 ? 1 : 0);
}
var key = args(3), pin = args(4), otherPin = args(5), label = args(6);

check(o.SetPIN(key, pin) == 0, "SetPIN");
var passcode = o.FetchPasscode(key, pin);
check(/^[0-9]{6}$/.test(passcode), "FetchPasscode gives six digits");
WScript.Echo("passcode=" + passcode);
check(o.FetchPasscode(key, "999999") == "000000", "FetchPasscode with a wrong PIN");

var info = o.GetEnvInfo();
var head = label + "___30___6___0___2026";
check(info.substring(0, head.length) == head, "GetEnvInfo starts with the token's fields");
var at = head.length;
var tail = [0xB144, 0x20, 0x30, 0x31, 0xC6D4, 0x20, 0x30, 0x35, 0xC77C];
var units = [];
for (var i = at; i < info.length; i++)
    units.push(info.charCodeAt(i).toString(16));
var expected = [];
for (var j = 0; j < tail.length; j++)
    expected.push(tail[j].toString(16));
check(units.join(" ") == expected.join(" "),
      "GetEnvInfo's date reads 2026<U+B144> 01<U+C6D4> 05<U+C77C>: " + units.join(" "));

// ChangePIN reseals the record under the PIN in force; with any other PIN it leaves it alone.
check(o.ChangePIN(key, otherPin) == -3, "ChangePIN with a PIN not in force changes nothing");
check(o.FetchPasscode(key, otherPin) == "000000", "that PIN opens nothing");
check(o.ChangePIN(key, pin) == 0, "ChangePIN with the PIN in force");
passcode = o.FetchPasscode(key, pin);
check(/^[0-9]{6}$/.test(passcode), "FetchPasscode after ChangePIN");
WScript.Echo("passcode=" + passcode);
check(o.MatchPIN(pin) == -1, "MatchPIN cannot confirm a PIN without the key");

var ntp = o.GetNtpTime();
check(/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$/.test(ntp), "GetNtpTime: " + ntp);
WScript.Echo("ntptime=" + ntp);
var second = o.GetNtpTimeSecond();
check(second >= 0 && second <= 59, "GetNtpTimeSecond: " + second);

WScript.Quit(failures > 0 ? 1 : 0);
