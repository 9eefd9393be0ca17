/*
 * Looks up fixed English texts for network error numbers, separately for each of two modules.
 * GetModule turns a module name into a pointer to a constant table, and Format searches that table
 * and returns the text with a line break added. The rows both modules share come from one macro
 * expanded into both arrays, so a change there reaches both. Nothing is written after start-up, so
 * lookups need no locking and a module pointer needs no release.
 */
#include "platform/os/MessageTable.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace msgtable {

// One row of a table. The text is a string literal, so it lives as long as the program and is not
// owned here. It is stored without a line break; Format supplies that.
struct Entry {
    std::uint32_t code;
    const char* text;
};

// This is the type the header declares and Module points to, so it has to stay in msgtable itself;
// moved into the unnamed namespace it would be a different type. It only refers to an array and
// owns nothing.
struct Table {
    const Entry* entries;
    std::size_t count;
};

namespace {

// Errors both modules report in the same words.
#define NORVANE_COMMON_ERRORS                                                                   \
    {2, "The system cannot find the file specified."},                                          \
        {3, "The system cannot find the path specified."}, {5, "Access is denied."},            \
        {6, "The handle is invalid."}, {8, "Not enough memory resources are available."},       \
        {87, "The parameter is incorrect."}, {112, "There is not enough space on the disk."},   \
        {122, "The data area passed to a system call is too small."},                           \
        {183, "Cannot create a file when that file already exists."},                           \
        {995, "The I/O operation has been aborted."},                                           \
        {1460,                                                                                  \
         "This operation returned because "                                                     \
         "the timeout period expired."},                                                        \
        {12001, "No more handles could be generated at this time."},                            \
        {12002, "The operation timed out."}, {12004, "An internal error occurred."},            \
        {12005, "The URL is invalid."}, {12006, "The URL does not use a recognized protocol."}, \
        {12007, "The server name or address could not be resolved."},                           \
        {12009, "The option is invalid."},                                                      \
        {12010, "The length of the option is incorrect for its type."},                         \
        {12011, "The option can only be queried, not set."},                                    \
        {12012, "The network support is shutting down."},                                       \
        {12015, "The login request was denied."}, {12017, "The operation was canceled."},       \
        {12018, "The handle is of the wrong type for this operation."},                         \
        {12019, "The handle is not in the right state for this operation."},                    \
        {12029, "A connection with the server could not be established."},                      \
        {12030, "The connection with the server was terminated abnormally."},                   \
        {12031, "The connection with the server was reset."},                                   \
        {12032, "The request must be sent again."},                                             \
        {12037, "The date in the certificate is invalid or has expired."},                      \
        {12038, "The host name in the certificate is invalid or does not match."},              \
        {12044, "The server requests client authentication."},                                  \
        {12045, "The certificate was issued by an authority that is not trusted."},             \
        {12057, "The revocation of the certificate could not be checked."},                     \
        {12150, "The requested header was not found."},                                         \
        {12152, "The server returned an invalid or unrecognized response."},                    \
        {12153, "The header is invalid."}, {12154, "The request for the header is invalid."},   \
        {12155, "The header already exists."},                                                  \
        {12156,                                                                                 \
         "The redirection failed because the scheme changed or there were too many "            \
         "redirections."},                                                                      \
        {12157, "An error occurred in the secure channel support."},                            \
        {12166, "An error occurred executing the proxy configuration script."},                 \
        {12167, "The proxy configuration script could not be downloaded."},                     \
        {12169, "The certificate is invalid."}, {                                               \
        12170, "The certificate has been revoked."                                              \
    }

// Each text ends with the line break the tables store.
const Entry kWinInet[] = {
    NORVANE_COMMON_ERRORS,
    {12003, "An extended error was returned from the server."},
    {12008, "The requested protocol could not be located."},
    {12016, "The requested operation is invalid."},
    {12020, "The request cannot be made through a proxy."},
    {12023, "Direct network access cannot be made at this time."},
    {12026, "The operation cannot complete because requests are pending."},
    {12027, "The format of the request is invalid."},
    {12028, "The requested item could not be found."},
    {12033, "The request to the proxy was invalid."},
    {12039, "The redirection goes from a non-secure to a secure connection."},
    {12040, "The redirection goes from a secure to a non-secure connection."},
    {12041, "The content is not entirely secure."},
    {12151, "The server did not return any headers."},
    {12160, "The request was not redirected."},
    {12163, "The network connection has been lost."},
    {12164, "The server is unreachable."},
    {12165, "The proxy server is unreachable."},
    {12175, "Content decoding has failed."},
};

// The same number can mean different things in the two modules: 12175 is a certificate error here
// but a content decoding failure in kWinInet. The arrays therefore cannot be merged, and a number
// held by just one of them, such as 12100, yields no text for the other module. Within one array
// each number appears once; if a row were duplicated, Format would return the earlier one.
const Entry kWinHttp[] = {
    NORVANE_COMMON_ERRORS,
    {12100, "The call cannot be made before the session is open."},
    {12101, "The call cannot be made before the request is sent."},
    {12102, "The call cannot be made after the request is sent."},
    {12103, "The call cannot be made after the session is open."},
    {12172, "The network support has not been initialized."},
    {12175, "One or more errors were found in the server's security certificate."},
    {12176, "The proxy configuration script is of an unhandled type."},
    {12177, "The proxy configuration script failed to run."},
    {12178, "The proxy discovery service reported an error."},
    {12179, "The certificate is not valid for the requested usage."},
    {12180, "The proxy configuration could not be detected."},
    {12181, "The server returned more headers than allowed."},
    {12182, "The server's headers exceed the allowed size."},
    {12183, "The chunked encoding header exceeds the allowed size."},
    {12184, "The response is larger than the drain buffer allows."},
    {12185, "The client certificate has no private key."},
    {12186, "The private key of the client certificate cannot be accessed."},
};

#undef NORVANE_COMMON_ERRORS

// The count is derived from the array, so added rows are found without further edits. That works
// only while kWinInet is a real array in scope here; through a pointer, sizeof would measure the
// pointer.
const Table kWinInetTable{kWinInet, sizeof kWinInet / sizeof kWinInet[0]};
const Table kWinHttpTable{kWinHttp, sizeof kWinHttp / sizeof kWinHttp[0]};

}  // namespace

// Matches the whole name, with or without ".dll": "WinInet.DLL" is found, but a name with a folder
// in front is not. Repeated calls for the same module return the same pointer.
Module GetModule(std::string_view name) {
    std::string lower(name);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 0x7F could produce.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "wininet.dll" || lower == "wininet")
        return &kWinInetTable;
    if (lower == "winhttp.dll" || lower == "winhttp")
        return &kWinHttpTable;
    // An unknown name needs no separate check by the caller, since Format accepts the null and
    // returns empty.
    return nullptr;
}

std::optional<std::string> Format(Module module, std::uint32_t code, std::size_t bufferSize) {
    if (module == nullptr)
        return std::nullopt;
    // The search is linear because the rows are not in numeric order: the shared rows come first,
    // so 12003 follows 12170. A binary search would miss entries.
    for (std::size_t i = 0; i < module->count; ++i) {
        if (module->entries[i].code != code)
            continue;
        std::string text = std::string(module->entries[i].text) + "\n";
        // The added 1 is the terminating null, which size() leaves out. "Access is denied." has 17
        // characters, 18 with the line break, so it needs a bufferSize of 19; with 18 the result
        // is empty rather than a shortened text. Adding on the left also keeps a bufferSize of 0
        // correct, where subtracting 1 from it would wrap around.
        if (text.size() + 1 > bufferSize)
            return std::nullopt;
        return text;
    }
    // Reached only when no row matches. The caller sees the same empty result as for a null module
    // or a buffer that is too small, so the three cases cannot be told apart.
    return std::nullopt;
}

}  // namespace msgtable
