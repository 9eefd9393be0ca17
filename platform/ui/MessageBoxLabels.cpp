#include "platform/ui/MessageBoxLabels.h"

#include <array>
#include <mutex>

namespace ui {
namespace {

// One button's words, and the letter that Alt takes it with (0: none; OK and Cancel have
// Return and Escape).
struct Label {
    const wchar_t* words;
    wchar_t accessKey;
};

// The labels of one language, in the order of Word below.
struct Words {
    const wchar_t* language;
    std::array<Label, 7> labels;
};

enum Word { kOk, kCancel, kAbort, kRetry, kIgnore, kYes, kNo };

// The words each language's own system puts on these buttons, so that a text that names
// a button ("click Retry") finds it.
constexpr Words kWords[] = {
    {L"English",
     {{{L"OK", 0},
       {L"Cancel", 0},
       {L"Abort", L'A'},
       {L"Retry", L'R'},
       {L"Ignore", L'I'},
       {L"Yes", L'Y'},
       {L"No", L'N'}}}},
    {L"German",
     {{{L"OK", 0},
       {L"Abbrechen", 0},
       {L"Abbrechen", L'A'},
       {L"Wiederholen", L'W'},
       {L"Ignorieren", L'I'},
       {L"Ja", L'J'},
       {L"Nein", L'N'}}}},
    {L"Dutch",
     {{{L"OK", 0},
       {L"Annuleren", 0},
       {L"Afbreken", L'A'},
       {L"Opnieuw", L'O'},
       {L"Negeren", L'N'},
       {L"Ja", L'J'},
       {L"Nee", L'N'}}}},
    {L"French",
     {{{L"OK", 0},
       {L"Annuler", 0},
       {L"Abandonner", L'A'},
       {L"R\u00E9essayer", L'R'},
       {L"Ignorer", L'I'},
       {L"Oui", L'O'},
       {L"Non", L'N'}}}},
    {L"Italian",
     {{{L"OK", 0},
       {L"Annulla", 0},
       {L"Interrompi", L'I'},
       {L"Riprova", L'R'},
       {L"Ignora", L'G'},
       {L"S\u00EC", L'S'},
       {L"No", L'N'}}}},
    {L"Spanish",
     {{{L"Aceptar", 0},
       {L"Cancelar", 0},
       {L"Anular", L'A'},
       {L"Reintentar", L'R'},
       {L"Omitir", L'O'},
       {L"S\u00ED", L'S'},
       {L"No", L'N'}}}},
    {L"Portuguese",
     {{{L"OK", 0},
       {L"Cancelar", 0},
       {L"Abortar", L'A'},
       {L"Repetir", L'R'},
       {L"Ignorar", L'I'},
       {L"Sim", L'S'},
       {L"N\u00E3o", L'N'}}}},
    {L"Chinese",
     {{{L"\u786E\u5B9A", 0},
       {L"\u53D6\u6D88", 0},
       {L"\u4E2D\u6B62", L'A'},
       {L"\u91CD\u8BD5", L'R'},
       {L"\u5FFD\u7565", L'I'},
       {L"\u662F", L'Y'},
       {L"\u5426", L'N'}}}},
    {L"ChineseTW",
     {{{L"\u78BA\u5B9A", 0},
       {L"\u53D6\u6D88", 0},
       {L"\u4E2D\u6B62", L'A'},
       {L"\u91CD\u8A66", L'R'},
       {L"\u5FFD\u7565", L'I'},
       {L"\u662F", L'Y'},
       {L"\u5426", L'N'}}}},
    {L"Japanese",
     {{{L"OK", 0},
       {L"\u30AD\u30E3\u30F3\u30BB\u30EB", 0},
       {L"\u4E2D\u6B62", L'A'},
       {L"\u518D\u8A66\u884C", L'R'},
       {L"\u7121\u8996", L'I'},
       {L"\u306F\u3044", L'Y'},
       {L"\u3044\u3044\u3048", L'N'}}}},
    {L"Korean",
     {{{L"\uD655\uC778", 0},
       {L"\uCDE8\uC18C", 0},
       {L"\uC911\uB2E8", L'A'},
       {L"\uB2E4\uC2DC \uC2DC\uB3C4", L'R'},
       {L"\uBB34\uC2DC", L'I'},
       {L"\uC608", L'Y'},
       {L"\uC544\uB2C8\uC694", L'N'}}}},
    {L"Arabic",
     {{{L"\u0645\u0648\u0627\u0641\u0642", 0},
       {L"\u0625\u0644\u063A\u0627\u0621 \u0627\u0644\u0623\u0645\u0631", 0},
       {L"\u0625\u062D\u0628\u0627\u0637", 0},
       {L"\u0625\u0639\u0627\u062F\u0629 \u0627\u0644\u0645\u062D\u0627\u0648\u0644\u0629", 0},
       {L"\u062A\u062C\u0627\u0647\u0644", 0},
       {L"\u0646\u0639\u0645", 0},
       {L"\u0644\u0627", 0}}}},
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
    std::vector<std::pair<int, Word>> ids;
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
    for (auto [id, word] : ids) {
        buttons.push_back({id, words.labels[word].words, words.labels[word].accessKey});
    }
    return buttons;
}

}  // namespace ui
