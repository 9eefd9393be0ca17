// Finding, stopping and starting other processes: the running product, the silent
// installer and the installed product.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/Process.h"

// The id of the first running process whose executable file name is exactly `exeName`
// (case-sensitive, the whole name, for instance "AstrelForAndroid.exe"), or that was
// started by that name (its first argument's file name, or a script's); false leaves
// `processId` untouched.
bool FindProcessByName(const std::wstring& exeName, std::uint32_t& processId);

// Stops the process at once; false when there is no such process or it may not be stopped.
bool KillProcessById(std::uint32_t processId);

// Runs the installer with the switches /verysilent /norvane_down /wait_run, "/path=" with
// the installation folder and "/progress=" with the progress file, each switch one argument
// and the values as given, and waits until it exits. False when it could not be started.
// The installer is the file opened once (and checked by the caller through that descriptor),
// not whatever its path names by now.
bool RunSilentInstaller(const process::ProgramFile& installer, const std::wstring& installFolder,
                        const std::wstring& progressFile);
// The same for the file that `installerPath` names when it is opened here.
bool RunSilentInstaller(const std::wstring& installerPath, const std::wstring& installFolder,
                        const std::wstring& progressFile);

// Starts the installed product without waiting: from this process, with its rights, when
// `asAdmin`; otherwise as the desktop user.
void RunProgram(const std::wstring& programPath, bool asAdmin);
