#include "platform/ui/MessageBoxLabels.h"

#include <array>
#include <mutex>

namespace ui {
namespace {

// The labels of one language, in the order of Label below.
struct Words {
    const wchar_t* language;
    std::array<const wchar_t*, 7> labels;
};

enum Label { kOk, kCancel, kAbort, kRetry, kIgnore, kYes, kNo };

// The words each language's own system puts on these buttons, so that a text that names
// a button ("click Retry") finds it.
constexpr Words kWords[] = {
    {L"English", {L"OK", L"Cancel", L"Abort", L"Retry", L"Ignore", L"Yes", L"No"}},
    {L"German", {L"OK", L"Abbrechen", L"Abbrechen", L"Wiederholen", L"Ignorieren", L"Ja", L"Nein"}},
    {L"Dutch", {L"OK", L"Annuleren", L"Afbreken", L"Opnieuw", L"Negeren", L"Ja", L"Nee"}},
    {L"French", {L"OK", L"Annuler", L"Abandonner", L"R\u00E9essayer", L"Ignorer", L"Oui", L"Non"}},
    {L"Italian", {L"OK", L"Annulla", L"Interrompi", L"Riprova", L"Ignora", L"S\u00EC", L"No"}},
    {L"Spanish", {L"Aceptar", L"Cancelar", L"Anular", L"Reintentar", L"Omitir", L"S\u00ED", L"No"}},
    {L"Portuguese", {L"OK", L"Cancelar", L"Abortar", L"Repetir", L"Ignorar", L"Sim", L"N\u00E3o"}},
    {L"Chinese",
     {L"\u786E\u5B9A", L"\u53D6\u6D88", L"\u4E2D\u6B62", L"\u91CD\u8BD5", L"\u5FFD\u7565",
      L"\u662F", L"\u5426"}},
    {L"ChineseTW",
     {L"\u78BA\u5B9A", L"\u53D6\u6D88", L"\u4E2D\u6B62", L"\u91CD\u8A66", L"\u5FFD\u7565",
      L"\u662F", L"\u5426"}},
    {L"Japanese",
     {L"OK", L"\u30AD\u30E3\u30F3\u30BB\u30EB", L"\u4E2D\u6B62", L"\u518D\u8A66\u884C",
      L"\u7121\u8996", L"\u306F\u3044", L"\u3044\u3044\u3048"}},
    {L"Korean",
     {L"\uD655\uC778", L"\uCDE8\uC18C", L"\uC911\uB2E8", L"\uB2E4\uC2DC \uC2DC\uB3C4",
      L"\uBB34\uC2DC", L"\uC608", L"\uC544\uB2C8\uC694"}},
    {L"Arabic",
     {L"\u0645\u0648\u0627\u0641\u0642",
      L"\u0625\u0644\u063A\u0627\u0621 \u0627\u0644\u0623\u0645\u0631",
      L"\u0625\u062D\u0628\u0627\u0637",
      L"\u0625\u0639\u0627\u062F\u0629 \u0627\u0644\u0645\u062D\u0627\u0648\u0644\u0629",
      L"\u062A\u062C\u0627\u0647\u0644", L"\u0646\u0639\u0645", L"\u0644\u0627"}},
};

std::mutex g_languageMutex;
std::wstring g_language = L"English";

const Words& WordsOf(std::wstring_view language) {
    for (const Words& w : kWords) {
        if (language == w.language) {
            return w;
        }
    }
    return kWords[0];
}

}  // namespace

void SetMessageBoxLanguage(std::wstring_view language) {
    std::lock_guard lock(g_languageMutex);
    g_language = language;
}

std::wstring GetMessageBoxLanguage() {
    std::lock_guard lock(g_languageMutex);
    return g_language;
}

std::vector<MessageBoxButton> MessageBoxButtons(unsigned flags, std::wstring_view language) {
    const Words& words = WordsOf(language);
    std::vector<std::pair<int, Label>> ids;
    switch (flags & MB_TYPEMASK) {
        case MB_OKCANCEL:
            ids = {{IDOK, kOk}, {IDCANCEL, kCancel}};
            break;
        case MB_ABORTRETRYIGNORE:
            ids = {{IDABORT, kAbort}, {IDRETRY, kRetry}, {IDIGNORE, kIgnore}};
            break;
        case MB_YESNOCANCEL:
            ids = {{IDYES, kYes}, {IDNO, kNo}, {IDCANCEL, kCancel}};
            break;
        case MB_YESNO:
            ids = {{IDYES, kYes}, {IDNO, kNo}};
            break;
        case MB_RETRYCANCEL:
            ids = {{IDRETRY, kRetry}, {IDCANCEL, kCancel}};
            break;
        default:
            ids = {{IDOK, kOk}};
            break;
    }
    std::vector<MessageBoxButton> buttons;
    for (auto [id, label] : ids) {
        buttons.push_back({id, words.labels[label]});
    }
    return buttons;
}

}  // namespace ui
