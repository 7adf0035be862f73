// zemuhost's answer to a member that asks for the password of an encrypted entry: the exported
// function ArcPasswordW, which ARC00AM looks up in the host's main module. The password is the
// one --password gave, or else the one typed at the console without echo; with standard input
// not a console zemuhost asks nothing (it must not wait on a pipe or a file) and the entry is
// refused. The password stays in this process's memory and is zeroed at exit.
#pragma once

namespace host {

constexpr int kPasswordSize = 128;  // UTF-16 units of a password, its NUL included

// Takes the password of --password, and blots it out of the arguments and the process's command
// line where it can, so that a look at the running process does not show it.
void setPassword(wchar_t *argument);

// Zeroes the password.
void forgetPassword();

// Called before each GetFile; then passwordAdvice is what to tell the user when it answered -1,
// or none when no password was asked for during it.
void passwordCallStart();
const char *passwordAdvice();

}  // namespace host
