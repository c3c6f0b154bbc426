/*
 * Runs one command line of a boot configuration tool against a simulated store. SplitArguments
 * cuts the line into arguments, and Tool::Run picks the command by the number of arguments and the
 * option names. Every command opens the store afresh through OpenStore; those that change it edit
 * the objects in memory and write them back through Saved, which reports success only after the
 * write. Text is appended to the caller's two strings, and the exit code is 0 or 1.
 */
#include "testbed/bcdtool/bcd_tool.h"

#include <vector>

#include "base/case.h"
#include "testbed/sim/bcd_store.h"
#include "qb/codepage.h"

namespace qb::bcdtool {

namespace {

using sim::BcdElement;
using sim::BcdObject;
using sim::BcdStore;

// The texts the tool translates with Windows: its success lines, the
// identifier's label and the object titles of a listing (the element names
// are the command line's keywords and stay as they are). English, and
// German for a system whose default language is German.
struct Texts {
  // The char texts are written out as they stand, without going through Narrow, so they have to
  // stay plain ASCII in either language.
  const char* success;
  const char* createdBefore;  // "The entry " {id} " was successfully created."
  const char* createdAfter;
  // UTF-16, because it becomes part of a listing, which Enumerate converts as a whole.
  const char16_t* identifier;
  bool german;
};
constexpr Texts kEnglish = {"The operation completed successfully.\r\n", "The entry ",
                            " was successfully created.\r\n", u"identifier", false};
constexpr Texts kGerman = {"Der Vorgang wurde erfolgreich beendet.\r\n", "Der Eintrag ",
                           " wurde erfolgreich erstellt.\r\n", u"Bezeichner", true};

// The German counterpart of sim::BcdObjectTypeTitle; a type without a title of its own gets the
// general one.
std::u16string GermanTitle(std::uint32_t type) {
  switch (type) {
    case sim::kBcdBootManager: return u"Windows-Start-Manager";
    case sim::kBcdOsLoader: return u"Windows-Startladeprogramm";
    case sim::kBcdBootSector: return u"Startsektor im Realmodus";
    case sim::kBcdStartup: return u"Startanwendung im Realmodus";
    default: return u"Anwendung";
  }
}
constexpr char kParameterError[] =
    "The parameter is incorrect.\r\nRun \"bcdedit /?\" for command line assistance.\r\n";
constexpr char kEntryError[] =
    "An error occurred while attempting to reference the specified entry.\r\n";
constexpr char kStoreError[] = "The boot configuration data store could not be opened.\r\n";

// "/name" or "-name".
bool IsOption(const std::u16string& argument, std::u16string_view name) {
  // The length is compared first, so argument[0] is not read when the argument is empty.
  return argument.size() == name.size() + 1 && (argument[0] == u'/' || argument[0] == u'-') &&
         EqualsIgnoreAsciiCase(argument.substr(1), name);
}

bool IsHex(char16_t c) {
  c = AsciiLower(c);
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

// A braced identifier, or "{bootmgr}" for the Boot Manager.
bool ParseIdentifier(const std::u16string& text, std::u16string* id) {
  if (EqualsIgnoreAsciiCase(text, u"{bootmgr}")) {
    *id = sim::kBootManagerId;
    return true;
  }
  // 38 characters are two braces, 32 hex digits and four hyphens. The text is passed on in the
  // case it was typed, and `id` stays untouched on failure.
  if (text.size() != 38 || text[0] != u'{' || text[37] != u'}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // With the brace at 0, the groups of 8, 4, 4, 4 and 12 digits put the hyphens at 9, 14, 19 and
    // 24.
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? text[i] != u'-' : !IsHex(text[i])) return false;
  }
  *id = text;
  return true;
}

// These texts stay English on a German system too. A code without a text of its own is shown by
// number: 87 gives "The request failed (error 87).".
std::string ErrorText(WinError error) {
  switch (error) {
    case kErrorFileNotFound: return "The system cannot find the file specified.\r\n";
    case kErrorPathNotFound: return "The system cannot find the path specified.\r\n";
    case kErrorAccessDenied: return "Access is denied.\r\n";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.\r\n";
    default: return "The request failed (error " + std::to_string(error) + ").\r\n";
  }
}

class Tool {
 public:
  // The low ten bits of a language identifier are the primary language, so the region does not
  // matter: 0x0407 (Germany) and 0x0C07 (Austria) both give 0x07.
  Tool(Platform& platform, std::string* out, std::string* err)
      : platform_(platform), out_(*out), err_(*err),
        texts_((platform.system().GetSystemDefaultLangId() & 0x3FF) == 0x07 ? kGerman : kEnglish) {}

  // The argument count is tested before any index is used, so an empty command line falls through
  // to the parameter error. Values are taken by position: in "/create /d Name /application
  // startup", a[2] is the description and a[4] the application.
  std::uint32_t Run(const std::vector<std::u16string>& a) {
    if (a.size() == 2 && IsOption(a[0], u"export")) return Export(a[1]);
    if (a.size() == 5 && IsOption(a[0], u"create") && IsOption(a[1], u"d") &&
        IsOption(a[3], u"application")) {
      return Create(a[2], a[4], u"");
    }
    // The identifier of the new entry may be given, braced, before /d.
    if (a.size() == 6 && IsOption(a[0], u"create") && IsOption(a[2], u"d") &&
        IsOption(a[4], u"application")) {
      // Here the identifier is a[1], which moves the description and the application one place on.
      return Create(a[3], a[5], a[1]);
    }
    if (a.size() == 4 && IsOption(a[0], u"set")) return Set(a[1], a[2], a[3]);
    if (a.size() == 3 && IsOption(a[0], u"bootsequence") && IsOption(a[2], u"addfirst")) {
      return AddFirst(a[1]);
    }
    if (a.size() == 2 && IsOption(a[0], u"delete")) return Delete(a[1]);
    // "/enum" alone lists the active entries, as "/enum active" does.
    if ((a.size() == 1 || a.size() == 2) && IsOption(a[0], u"enum")) {
      return Enumerate(a.size() == 2 ? a[1] : u"active");
    }
    return Fail(kParameterError);
  }

 private:
  // Returns the exit code so that a command can fail in one statement; Entry calls it for the text
  // alone.
  std::uint32_t Fail(const std::string& text) {
    err_ += text;
    return 1;
  }

  bool OpenStore(BcdStore& store) {
    // The store opens only for a caller that runs elevated; the real tool
    // says so in the same words for every command, listings included.
    bool elevated = false;
    // A query that fails counts as not elevated.
    if (platform_.system().CheckTokenMembership(BuiltinAdministratorsSid(), &elevated) !=
            kErrorSuccess ||
        !elevated) {
      err_ += kStoreError + ErrorText(kErrorAccessDenied);
      return false;
    }
    const WinError error = store.Open();
    // The error text is already written here, so callers just return 1; calling Fail as well would
    // report twice.
    if (error) err_ += kStoreError + ErrorText(error);
    return !error;
  }

  std::uint32_t Saved(BcdStore& store, const std::string& success) {
    const WinError error = store.Save();
    if (error) return Fail(kStoreError + ErrorText(error));
    out_ += success;
    return 0;
  }

  // The entry named by `text`, or null after the error text.
  BcdObject* Entry(BcdStore& store, const std::u16string& text) {
    std::u16string id;
    // The two failures read differently: a malformed identifier is an incorrect parameter, a
    // well-formed one without an entry is something not found.
    if (!ParseIdentifier(text, &id)) {
      Fail(std::string(kEntryError) + "The parameter is incorrect.\r\n");
      return nullptr;
    }
    // The object belongs to the store, so the pointer must not be used after the store is gone.
    BcdObject* object = store.Find(id);
    if (!object) Fail(std::string(kEntryError) + ErrorText(kErrorFileNotFound));
    return object;
  }

  std::uint32_t Export(const std::u16string& file) {
    BcdStore store(platform_.files(), platform_.handles());
    if (!OpenStore(store)) return 1;
    const std::string bytes = store.Text();
    Handle h;
    // An existing file of that name is overwritten.
    WinError error = platform_.files().CreateFile(file, kGenericWrite, 0, kCreateAlways,
                                                  kFileAttributeNormal, &h);
    if (!error) {
      ScopedHandle closer(platform_.handles(), h);
      std::uint32_t written = 0;
      error = platform_.files().WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                          &written);
    }
    // A failed create and a failed write both end here, under the same heading.
    if (error) return Fail("The export operation has failed.\r\n" + ErrorText(error));
    out_ += texts_.success;
    return 0;
  }

  std::uint32_t Create(const std::u16string& description, const std::u16string& application,
                       const std::u16string& idText) {
    std::u16string id;
    // An empty text means that no identifier was given. "{bootmgr}" parses well but is refused, as
    // the Boot Manager's identifier is not for new entries.
    if (!idText.empty() && (!ParseIdentifier(idText, &id) || id == sim::kBootManagerId)) {
      return Fail(kParameterError);
    }
    std::uint32_t type = 0;
    // Checked before the store is opened, so a wrong application is reported as a parameter error
    // even to a caller who is not elevated.
    if (EqualsIgnoreAsciiCase(application, u"BOOTSECTOR")) {
      type = sim::kBcdBootSector;
    } else if (EqualsIgnoreAsciiCase(application, u"STARTUP")) {
      type = sim::kBcdStartup;
    } else {
      return Fail(kParameterError);
    }
    BcdStore store(platform_.files(), platform_.handles());
    if (!OpenStore(store)) return 1;
    // The identifier goes in lower case, however it was typed.
    BcdObject* object = store.Create(type, ToAsciiLower(id));
    if (!object) return Fail(std::string(kEntryError) + ErrorText(kErrorAlreadyExists));
    object->Set({sim::kBcdDescription, description, {}});
    // Takes the identifier from the new object and not from `idText`, which may be empty or in
    // another case.
    return Saved(store, texts_.createdBefore + Narrow(object->id) + texts_.createdAfter);
  }

  std::uint32_t Set(const std::u16string& idText, const std::u16string& element,
                    const std::u16string& value) {
    // The change is built completely before the store is opened, so a bad element or value fails
    // without touching the store.
    BcdElement change;
    if (EqualsIgnoreAsciiCase(element, u"device")) {
      // Only the partition form: "partition=C:".
      if (value.size() != 12 || !EqualsIgnoreAsciiCase(value.substr(0, 10), u"partition=") || value[11] != u':') {
        return Fail(std::string(kParameterError));
      }
      // The length of 12 fixes the places: "partition=" fills 0 to 9, the drive letter is at 10
      // and the colon at 11.
      const char16_t drive = AsciiUpper(value[10]);
      if (drive < u'A' || drive > u'Z') return Fail(kParameterError);
      // Rebuilt rather than copied, so "PARTITION=c:" is stored as "partition=C:".
      change = {sim::kBcdApplicationDevice, u"partition=" + std::u16string(1, drive) + u":", {}};
    } else if (EqualsIgnoreAsciiCase(element, u"path")) {
      // An empty value can really arrive: SplitArguments turns "" into an empty argument.
      if (value.empty()) return Fail(kParameterError);
      change = {sim::kBcdApplicationPath, value, {}};
    } else {
      return Fail(kParameterError);
    }
    BcdStore store(platform_.files(), platform_.handles());
    if (!OpenStore(store)) return 1;
    BcdObject* object = Entry(store, idText);
    if (!object) return 1;
    object->Set(std::move(change));
    return Saved(store, texts_.success);
  }

  std::uint32_t AddFirst(const std::u16string& idText) {
    BcdStore store(platform_.files(), platform_.handles());
    if (!OpenStore(store)) return 1;
    BcdObject* object = Entry(store, idText);
    if (!object) return 1;
    // The spelling held by the store, not the one typed, so that the erase below finds an earlier
    // mention of the same entry.
    const std::u16string id = object->id;
    BcdObject* manager = store.Find(sim::kBootManagerId);
    if (!manager) return Fail(std::string(kEntryError) + ErrorText(kErrorFileNotFound));
    BcdElement sequence{sim::kBcdBootSequence, {}, {}};
    // Works on a copy of the present sequence, or on an empty one where the Boot Manager has none
    // yet.
    if (const BcdElement* existing = manager->Find(sim::kBcdBootSequence)) sequence = *existing;
    // Removed before it is inserted, so the entry is listed once: adding C to A, B, C gives C, A,
    // B.
    std::erase(sequence.ids, id);
    sequence.ids.insert(sequence.ids.begin(), id);
    manager->Set(std::move(sequence));
    return Saved(store, texts_.success);
  }

  std::uint32_t Delete(const std::u16string& idText) {
    BcdStore store(platform_.files(), platform_.handles());
    if (!OpenStore(store)) return 1;
    BcdObject* object = Entry(store, idText);
    if (!object) return 1;
    // Compares the entry's own identifier, so the Boot Manager is protected under "{bootmgr}" and
    // its full identifier alike.
    if (object->id == sim::kBootManagerId) return Fail(std::string(kEntryError) + ErrorText(kErrorAccessDenied));
    store.Delete(object->id);
    return Saved(store, texts_.success);
  }

  // "/enum" with a type (active, all, bootmgr, osloader, bootapp) or an
  // entry's identifier ({bootmgr} included).
  std::uint32_t Enumerate(const std::u16string& what) {
    BcdStore store(platform_.files(), platform_.handles());
    if (!OpenStore(store)) return 1;
    // These pointers lead into `store`, which therefore has to live until the listing is built.
    std::vector<const BcdObject*> listed;
    // Appends to what is already listed, which lets "all" call it twice to put one type first.
    auto ofType = [&](auto wanted) {
      for (const BcdObject& object : store.objects()) {
        if (wanted(object)) listed.push_back(&object);
      }
    };
    if (EqualsIgnoreAsciiCase(what, u"all")) {
      // The Boot Manager first, then the rest in the store's order.
      ofType([](const BcdObject& o) { return o.type == sim::kBcdBootManager; });
      ofType([](const BcdObject& o) { return o.type != sim::kBcdBootManager; });
    } else if (EqualsIgnoreAsciiCase(what, u"active")) {
      // The Boot Manager and the entries of its menu, in menu order.
      const BcdObject* manager = store.Find(sim::kBootManagerId);
      // Without a Boot Manager nothing is listed, and the command still succeeds.
      if (manager) {
        listed.push_back(manager);
        if (const BcdElement* order = manager->Find(sim::kBcdDisplayOrder)) {
          for (const auto& id : order->ids) {
            // An identifier in the menu order that has no entry is skipped rather than failing the
            // listing.
            if (const BcdObject* entry = store.Find(id)) listed.push_back(entry);
          }
        }
      }
    } else if (EqualsIgnoreAsciiCase(what, u"bootmgr")) {
      ofType([](const BcdObject& o) { return o.type == sim::kBcdBootManager; });
    } else if (EqualsIgnoreAsciiCase(what, u"osloader")) {
      ofType([](const BcdObject& o) { return o.type == sim::kBcdOsLoader; });
    } else if (EqualsIgnoreAsciiCase(what, u"bootapp")) {
      ofType([](const BcdObject& o) {
        return o.type == sim::kBcdBootSector || o.type == sim::kBcdStartup;
      });
    } else if (what.empty() || what[0] != u'{') {
      // The test for empty comes first and guards what[0]. Text with an opening brace is left for
      // Entry to judge, so "bootmgr" selects by type and "{bootmgr}" by identifier.
      return Fail(kParameterError);
    } else {
      const BcdObject* object = Entry(store, what);
      if (!object) return 1;
      listed.push_back(object);
    }
    std::u16string listing;
    for (const BcdObject* object : listed) listing += Listing(*object);
    out_ += Narrow(listing);
    return 0;
  }

  // One entry as the tool lists it: a blank line, its title underlined,
  // then one line per element with the name in a column of 24.
  std::u16string Listing(const BcdObject& object) const {
    const std::u16string title =
        texts_.german ? GermanTitle(object.type) : sim::BcdObjectTypeTitle(object.type);
    std::u16string listing = u"\r\n" + title + u"\r\n" + std::u16string(title.size(), u'-') + u"\r\n";
    auto line = [&](const std::u16string& name, const std::u16string& value) {
      std::u16string padded = name;
      // A name of 24 characters or more is neither cut nor padded, and its value follows without a
      // gap. "identifier" has 10 and gets 14 blanks.
      if (padded.size() < 24) padded.resize(24, u' ');
      listing += padded + value + u"\r\n";
    };
    // The Boot Manager goes by its well-known name.
    line(texts_.identifier, object.id == sim::kBootManagerId ? u"{bootmgr}" : object.id);
    for (const auto& element : object.elements) {
      if (sim::FormatOfElement(element.type) == sim::BcdElementFormat::kObjectList) {
        for (std::size_t i = 0; i < element.ids.size(); ++i) {
          // The name stands on the first line alone: a list of three identifiers gives one named
          // line and two with a blank column. An empty list prints no line.
          line(i ? u"" : sim::BcdElementName(element.type), element.ids[i]);
        }
      } else {
        line(sim::BcdElementName(element.type), element.text);
      }
    }
    return listing;
  }

  std::string Narrow(const std::u16string& text) const {
    std::string narrow;
    if (!Utf16ToMultiByte(platform_.system().GetAnsiCodePage(), text, narrow)) {
      // A failed conversion may have left part of the text behind, so it starts again from
      // nothing. Each UTF-16 unit outside ASCII becomes one '?', so a character stored as a
      // surrogate pair gives two.
      narrow.clear();
      for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return narrow;
  }

  Platform& platform_;
  std::string& out_;
  std::string& err_;
  const Texts& texts_;
};

}  // namespace

// Quotes may open and close anywhere and are dropped: a"b c"d is the single argument ab cd. A
// backslash has no special meaning, unlike in the C runtime's rules. The program's name is
// skipped, not returned.
std::vector<std::u16string> SplitArguments(const std::u16string& commandLine) {
  std::vector<std::u16string> arguments;
  std::size_t i = 0;
  // The program's name: up to the closing quote, or the first blank.
  while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
  if (i < commandLine.size() && commandLine[i] == u'"') {
    const std::size_t close = commandLine.find(u'"', i + 1);
    // Without a closing quote the rest of the line counts as the program's name, and no arguments
    // are left.
    i = close == std::u16string::npos ? commandLine.size() : close + 1;
  }
  while (i < commandLine.size() && commandLine[i] != u' ' && commandLine[i] != u'\t') ++i;
  while (true) {
    while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
    if (i >= commandLine.size()) break;
    std::u16string argument;
    bool quoted = false;
    for (; i < commandLine.size(); ++i) {
      const char16_t c = commandLine[i];
      if (c == u'"') {
        quoted = !quoted;
      } else if (!quoted && (c == u' ' || c == u'\t')) {
        // A blank ends the argument only outside quotes; after an unclosed quote the argument runs
        // to the end of the line.
        break;
      } else {
        argument.push_back(c);
      }
    }
    // Stored even when empty, so that "" keeps its place and the count Run relies on is right.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::uint32_t RunBcdTool(const std::u16string& commandLine, Platform& platform, std::string* out,
                         std::string* err) {
  // `out` and `err` must not be null, as the constructor dereferences both. The Tool lasts for
  // this one call, so nothing but the store carries over to the next.
  return Tool(platform, out, err).Run(SplitArguments(commandLine));
}

}  // namespace qb::bcdtool
