/*
 * Reads a skin's XML from a folder or zip archive and builds the control tree it describes.
 * BuildSkin runs a Builder, which stores window settings, fonts and default attributes in the
 * PaintManager as it meets them and returns the controls to the caller, who attaches them.
 * Elements are handled in document order, so a default affects only controls created after it. The
 * first failure stops the build and returns null, but settings already stored in the manager stay
 * there.
 */
#include "platform/ui/Skin.h"

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/os/Utf8.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Layouts.h"
#include "platform/ui/PaintManager.h"
#include "platform/ui/Parse.h"

#ifdef NORVANE_UI_HAVE_ZIP
#include "platform/ui/zip/ZipArchive.h"
#endif

namespace ui {
namespace {

// Skin paths use '/' or '\'; a path that climbs out of the skin is refused.
std::optional<std::string> NormalizePath(std::string_view path) {
    std::string out;
    for (char c : path) {
        // Backslashes are converted first so that the checks below see one kind of separator.
        out += c == '\\' ? '/' : c;
    }
    while (out.starts_with("./")) {
        out.erase(0, 2);
    }
    // A leading slash has to be refused because joining an absolute path to the folder would
    // replace the folder.
    if (out.empty() || out.front() == '/') {
        return std::nullopt;
    }
    std::string_view rest = out;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // Compares whole segments, so "a..b" passes, while "img/../a.png" is refused even though
        // it would stay inside the skin.
        if (part == "..") {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Opens the file anew on every Read, so edits on disk show up at the next read. A refused path and
// a missing file both give nullopt.
class FolderArchive : public SkinArchive {
public:
    explicit FolderArchive(std::string folder) : folder_(std::move(folder)) {}

    std::optional<std::vector<std::uint8_t>> Read(std::string_view path) const override {
        auto rel = NormalizePath(path);
        if (!rel) {
            return std::nullopt;
        }
        std::ifstream in(std::filesystem::path(folder_) / *rel, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
    }

private:
    std::string folder_;
};

#ifdef NORVANE_UI_HAVE_ZIP
// Holds the opened zip by value and looks entries up by the normalized path, so both archive kinds
// accept the same path spellings.
class ZipSkinArchive : public SkinArchive {
public:
    explicit ZipSkinArchive(uizip::ZipArchive zip) : zip_(std::move(zip)) {}

    std::optional<std::vector<std::uint8_t>> Read(std::string_view path) const override {
        auto rel = NormalizePath(path);
        if (!rel) {
            return std::nullopt;
        }
        return zip_.Read(*rel);
    }

private:
    uizip::ZipArchive zip_;
};
#endif

// Treats a null pointer as empty text.
std::wstring W(const char* utf8) {
    return utf8::Decode(utf8 ? utf8 : "");
}

// Holds the state of one build. The manager is borrowed and must outlive it. Included files
// recurse through BuildChildren, Include and BuildControl with the same manager and archive.
class Builder {
public:
    Builder(PaintManager& manager, std::shared_ptr<SkinArchive> archive, std::string* error)
        : manager_(manager), archive_(std::move(archive)), error_(error) {}

    std::unique_ptr<Control> BuildFile(std::string_view file) {
        pugi::xml_document doc;
        if (!Load(file, doc)) {
            return nullptr;
        }
        pugi::xml_node root = doc.document_element();
        if (std::string_view(root.name()) != "Window") {
            Fail("the root element of " + std::string(file) + " is not Window");
            return nullptr;
        }
        // Read before the children. Only the main file's Window attributes count; Include skips
        // those of an included Window.
        ReadWindow(root);
        std::vector<std::unique_ptr<Control>> controls;
        if (!BuildChildren(root, controls, 0)) {
            return nullptr;
        }
        if (controls.empty()) {
            Fail(std::string(file) + " holds no control");
            return nullptr;
        }
        if (controls.size() == 1) {
            return std::move(controls.front());
        }
        // The caller needs a single root, so several top-level controls are stacked in a vertical
        // layout.
        auto wrapper = std::make_unique<VerticalLayout>();
        for (auto& c : controls) {
            wrapper->Add(std::move(c));
        }
        return wrapper;
    }

private:
    bool Load(std::string_view file, pugi::xml_document& doc) {
        auto bytes = archive_ ? archive_->Read(file) : std::nullopt;
        if (!bytes) {
            Fail("the skin has no file " + std::string(file));
            return false;
        }
        // The parser copies the buffer, so the document stays valid after bytes is gone.
        pugi::xml_parse_result result = doc.load_buffer(bytes->data(), bytes->size());
        if (!result) {
            Fail(std::string(file) + ": " + result.description() + " at offset " +
                 std::to_string(result.offset));
            return false;
        }
        return true;
    }

    void Fail(std::string reason) {
        // Keeps the first reason, which is the one closest to the failure. A string that is not
        // empty when passed in is left as it is.
        if (error_ && error_->empty()) {
            *error_ = std::move(reason);
        }
    }

    void ReadWindow(pugi::xml_node window) {
        for (pugi::xml_attribute a : window.attributes()) {
            std::string_view name = a.name();
            std::wstring value = W(a.value());
            if (name == "size") {
                manager_.SetInitSize(parse::SizeOf(value));
            } else if (name == "mininfo") {
                manager_.SetMinInfo(parse::SizeOf(value));
            } else if (name == "caption") {
                manager_.SetCaptionRect(parse::RectOf(value));
            } else if (name == "bkcolor") {
                // A color that does not parse leaves the manager's current one in place.
                if (auto c = ParseColor(value)) {
                    manager_.SetWindowBkColor(*c);
                }
            } else if (name == "bkimage") {
                manager_.SetWindowBkImage(value);
            }
        }
    }

    void ReadFont(pugi::xml_node node) {
        FontSpec font;
        // Without a name the family keeps its FontSpec default. A missing id counts as 0, so two
        // fonts without ids overwrite each other.
        if (const char* family = node.attribute("name").as_string(nullptr)) {
            font.family = family;
        }
        font.pixelSize = node.attribute("size").as_int(12);
        font.bold = node.attribute("bold").as_bool(false);
        font.italic = node.attribute("italic").as_bool(false);
        font.underline = node.attribute("underline").as_bool(false);
        manager_.AddFont(node.attribute("id").as_int(0), font,
                         node.attribute("default").as_bool(false));
    }

    // The class value is matched against the element name of later controls. Each of the other
    // attributes becomes one default for that class.
    void ReadDefault(pugi::xml_node node) {
        std::wstring cls = W(node.attribute("class").as_string());
        for (pugi::xml_attribute a : node.attributes()) {
            if (std::string_view(a.name()) != "class") {
                manager_.AddDefaultAttribute(cls, W(a.name()), W(a.value()));
            }
        }
    }

    // Appends the controls of parent's children; fonts and defaults are read on the way.
    bool BuildChildren(pugi::xml_node parent, std::vector<std::unique_ptr<Control>>& out,
                       int depth) {
        // Text and comments between elements are skipped. When this returns false, out may hold
        // part of the controls, and the callers discard them.
        for (pugi::xml_node node : parent.children()) {
            if (node.type() != pugi::node_element) {
                continue;
            }
            std::string_view tag = node.name();
            if (tag == "Font") {
                ReadFont(node);
            } else if (tag == "Default") {
                ReadDefault(node);
            } else if (tag == "Include") {
                if (!Include(node, out, depth)) {
                    return false;
                }
            } else {
                auto control = BuildControl(node, depth);
                if (!control) {
                    return false;
                }
                out.push_back(std::move(control));
            }
        }
        return true;
    }

    bool Include(pugi::xml_node node, std::vector<std::unique_ptr<Control>>& out, int depth) {
        // Depth grows by one per include, not per nested element. A file that includes itself
        // would recurse forever; here depths 0 to 16 pass and the next include fails the build.
        if (depth > 16) {
            Fail("includes nest too deep");
            return false;
        }
        std::string source = node.attribute("source").as_string();
        pugi::xml_document doc;
        if (!Load(source, doc)) {
            return false;
        }
        pugi::xml_node root = doc.document_element();
        std::vector<std::unique_ptr<Control>> controls;
        // An included Window is only a wrapper, and its children are spliced into the place of the
        // Include element.
        if (std::string_view(root.name()) == "Window") {
            if (!BuildChildren(root, controls, depth + 1)) {
                return false;
            }
        } else {
            // BuildChildren builds the children of a node, so a root that is itself a control is
            // copied under an empty document to become one.
            pugi::xml_document holder;
            holder.append_copy(root);
            if (!BuildChildren(holder, controls, depth + 1)) {
                return false;
            }
        }
        if (!controls.empty()) {
            // Attributes on the Include element override the included content, but only on its
            // first control, and they are set after that control's own attributes.
            for (pugi::xml_attribute a : node.attributes()) {
                if (std::string_view(a.name()) != "source") {
                    controls.front()->SetAttribute(W(a.name()), W(a.value()));
                }
            }
        }
        for (auto& c : controls) {
            out.push_back(std::move(c));
        }
        return true;
    }

    std::unique_ptr<Control> BuildControl(pugi::xml_node node, int depth) {
        std::wstring cls = W(node.name());
        auto control = CreateControl(cls);
        if (!control) {
            Fail("unknown element " + std::string(node.name()));
            return nullptr;
        }
        // Defaults come first so that the element's own attributes, set next, win. Both are set
        // before the control has children and before the tree is attached to the manager.
        manager_.ApplyDefaults(*control, cls);
        for (pugi::xml_attribute a : node.attributes()) {
            control->SetAttribute(W(a.name()), W(a.value()));
        }
        auto* container = dynamic_cast<Container*>(control.get());
        std::vector<std::unique_ptr<Control>> children;
        // Children are built for every control, because a Font or Default element may stand inside
        // one that is not a container. Only actual child controls make the check below fail.
        if (!BuildChildren(node, children, depth)) {
            return nullptr;
        }
        if (!children.empty() && !container) {
            Fail(std::string(node.name()) + " cannot hold controls");
            return nullptr;
        }
        for (auto& child : children) {
            // The check above guarantees a container whenever this loop has something to add.
            container->Add(std::move(child));
        }
        return control;
    }

    PaintManager& manager_;
    std::shared_ptr<SkinArchive> archive_;
    std::string* error_;
};

}  // namespace

// Null when the bytes cannot be opened as a zip, and always null in a build without zip support.
std::shared_ptr<SkinArchive> SkinArchive::FromZipMemory(std::span<const std::uint8_t> bytes) {
#ifdef NORVANE_UI_HAVE_ZIP
    auto zip = uizip::ZipArchive::OpenMemory(bytes);
    if (!zip) {
        return nullptr;
    }
    return std::make_shared<ZipSkinArchive>(std::move(*zip));
#else
    (void)bytes;
    return nullptr;
#endif
}

// Only stores the path, so a missing folder shows up as a failed Read rather than as null here.
std::shared_ptr<SkinArchive> SkinArchive::FromFolder(const std::wstring& folder) {
    return std::make_shared<FolderArchive>(pathconv::ToNative(folder));
}

std::unique_ptr<Control> BuildSkin(PaintManager& manager, std::shared_ptr<SkinArchive> archive,
                                   std::string_view file, std::string* error) {
    std::string local;
    // Falls back to a local string, so the builder always has somewhere to put the reason. With
    // the caller's own string, it must be empty on entry to receive one.
    Builder builder(manager, archive, error ? error : &local);
    return builder.BuildFile(file);
}

// Names match exactly, case included, and null makes the skin build fail as an unknown element. A
// new control class needs an entry here before markup can use it.
std::unique_ptr<Control> CreateControl(std::wstring_view className) {
    if (className == L"Control")
        return std::make_unique<Control>();
    if (className == L"Container")
        return std::make_unique<Container>();
    if (className == L"VerticalLayout")
        return std::make_unique<VerticalLayout>();
    if (className == L"HorizontalLayout")
        return std::make_unique<HorizontalLayout>();
    if (className == L"TabLayout")
        return std::make_unique<TabLayout>();
    if (className == L"Label")
        return std::make_unique<Label>();
    if (className == L"Text")
        return std::make_unique<Text>();
    if (className == L"Button")
        return std::make_unique<Button>();
    if (className == L"Option")
        return std::make_unique<Option>();
    if (className == L"CheckBox")
        return std::make_unique<CheckBox>();
    if (className == L"Edit")
        return std::make_unique<Edit>();
    if (className == L"Progress")
        return std::make_unique<Progress>();
    return nullptr;
}

}  // namespace ui
