// quirnpasswd: stores the connection password in the profile, obfuscated
// exactly as the Password key holds it, so that a machine without a desktop
// session can be set up without the properties notebook.
//
//   quirnpasswd                      (asks twice on the terminal, no echo)
//   echo secret | quirnpasswd        (reads one line from standard input)
//
// Only the first eight characters of a password count. A running QUIRN is
// told to read the new password, so viewers must prove it from then on.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ui/zebproperties.h"
#include "platform/controlsocket.h"
#include "platform/instance.h"
#include "platform/profile.h"
#include "server/des.h"
#include "server/zebpasswd.h"

namespace {

constexpr size_t kLineSize = 256;

termios savedTerminal;
volatile sig_atomic_t echoDisabled = 0;

void RestoreEcho() {
    if (echoDisabled) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    echoDisabled = 0;
}

void OnSignal(int signalNumber) {
    RestoreEcho();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// Reads one line without going through stdio buffers, so the only copy of
// the password is the caller's buffer. False at end of input with nothing read
// or when the line does not fit.
bool ReadLine(char* line, size_t size) {
    size_t length = 0;
    bool tooLong = false;
    while (true) {
        char character;
        ssize_t got = read(STDIN_FILENO, &character, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (length == 0 && !tooLong) return false;
            break;
        }
        if (character == '\n') break;
        if (length + 1 < size) line[length++] = character;
        else tooLong = true;
    }
    if (length > 0 && line[length - 1] == '\r') --length;
    line[length] = '\0';
    return !tooLong;
}

bool Prompt(const char* text, char* line, size_t size) {
    fputs(text, stderr);
    fflush(stderr);
    bool ok = ReadLine(line, size);
    fputs("\n", stderr);
    return ok;
}

// Asks on the terminal with echo off, twice. False when the answers differ.
bool AskTerminal(char* password, char* verify, size_t size) {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return false;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGHUP, OnSignal);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    echoDisabled = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    bool ok = Prompt("New QUIRN password: ", password, size) && Prompt("Verify password: ", verify, size);
    RestoreEcho();
    if (ok && strcmp(password, verify) != 0) {
        fprintf(stderr, "quirnpasswd: the passwords differ - nothing stored\n");
        return false;
    }
    if (!ok) fprintf(stderr, "quirnpasswd: no password read - nothing stored\n");
    return ok;
}

int Usage(FILE* out, int status) {
    fprintf(out,
            "usage: quirnpasswd [--help | --version]\n"
            "Stores QUIRN's connection password in %s.\n"
            "On a terminal it asks twice without echo; otherwise it reads one line\n"
            "from standard input. Only the first 8 characters count.\n",
            PrfProfilePath().c_str());
    return status;
}

// False only when a running copy was reached and could not take it up.
bool TellRunningCopy() {
    pm::HWND window = 0;
    const ControlOutcome outcome =
        ReadInstanceHandle(window) && window != 0 ? ControlReloadPassword(window) : ControlOutcome::Unreachable;
    switch (outcome) {
    case ControlOutcome::Done:
        printf("quirnpasswd: the running QUIRN now asks viewers for the new password\n");
        return true;
    case ControlOutcome::Failed:
        fprintf(stderr, "quirnpasswd: the running QUIRN could not read the new password - it keeps the old one\n");
        return false;
    case ControlOutcome::Unreachable:
        break;
    }
    printf("quirnpasswd: no running QUIRN was reached; QUIRN reads the password when it starts\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (strcmp(argv[1], "--version") == 0) {
            printf("quirnpasswd %s\n", QUIRN_VERSION);
            return 0;
        }
        bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        return Usage(help ? stdout : stderr, help ? 0 : 2);
    }
    if (zebProperties::ReadProfileInt("AllowProperties", 1) == 0) {
        fprintf(stderr, "quirnpasswd: the settings are locked by the administrator (AllowProperties=0) - "
                        "nothing stored\n");
        return 1;
    }
    char password[kLineSize] = {};
    char verify[kLineSize] = {};
    bool ok;
    if (isatty(STDIN_FILENO)) {
        ok = AskTerminal(password, verify, sizeof password);
    } else {
        ok = ReadLine(password, sizeof password);
        if (!ok) fprintf(stderr, "quirnpasswd: no password on standard input - nothing stored\n");
    }
    WipeSecret(verify, sizeof verify);
    if (ok && password[0] == '\0') {
        fprintf(stderr, "quirnpasswd: an empty password cannot be stored\n");
        ok = false;
    }
    if (!ok) {
        WipeSecret(password, sizeof password);
        return 1;
    }
    if (strlen(password) > zebPasswd::Size) {
        fprintf(stderr, "quirnpasswd: only the first %zu characters are used\n", zebPasswd::Size);
    }
    zebProperties::LoadPasswordKey();
    uint8_t stored[zebPasswd::Size];
    zebPasswd::FromText(password, stored);  // wipes the clear text
    WipeSecret(password, sizeof password);
    if (!PrfWriteProfileData(zebProperties::Application, "Password", stored, sizeof stored)) {
        fprintf(stderr, "quirnpasswd: cannot write %s: %s\n", PrfProfilePath().c_str(), strerror(errno));
        return 1;
    }
    printf("quirnpasswd: password stored in %s\n", PrfProfilePath().c_str());
    return TellRunningCopy() ? 0 : 1;
}
