// The commands of kestro-otpd; each returns its exit code.
#pragma once

namespace otpd {

int run_enroll(int argc, char** argv);
int run_serve(int argc, char** argv);
int run_verify(int argc, char** argv);
int run_show(int argc, char** argv);
int run_unlock(int argc, char** argv);
int run_resync(int argc, char** argv);
int run_list(int argc, char** argv);
int run_delete(int argc, char** argv);
int run_disable(int argc, char** argv);
int run_enable(int argc, char** argv);
int run_audit(int argc, char** argv);
int run_version(int argc, char** argv);

} // namespace otpd
