#pragma once
// Key codes as the event loop delivers them to key listeners and views, and
// the names the configuration file stores hot keys by. The low 16 bits are the
// terminal library's key code (or, for an Alt-modified character, the
// character); 65536 is added when Alt was held.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace uiterm {

class Key {
 public:
  constexpr Key() = default;
  constexpr explicit Key(uint32_t v) : value(v) {}
  uint32_t value = 0;
  // The key's name, or "Key(<decimal value>)" for a value without one.
  std::string String() const;
  constexpr bool operator==(const Key&) const = default;
};

// Added to a key code when Alt was held.
inline constexpr uint32_t KeyAltOffset = 65536;

inline constexpr Key KeyCtrlTilde{0};
inline constexpr Key KeyCtrl2{0};
inline constexpr Key KeyCtrlSpace{0};
inline constexpr Key KeyCtrlA{1};
inline constexpr Key KeyCtrlB{2};
inline constexpr Key KeyCtrlC{3};
inline constexpr Key KeyCtrlD{4};
inline constexpr Key KeyCtrlE{5};
inline constexpr Key KeyCtrlF{6};
inline constexpr Key KeyCtrlG{7};
inline constexpr Key KeyBackspace{8};
inline constexpr Key KeyCtrlH{8};
inline constexpr Key KeyTab{9};
inline constexpr Key KeyCtrlI{9};
inline constexpr Key KeyCtrlJ{10};
inline constexpr Key KeyCtrlK{11};
inline constexpr Key KeyCtrlL{12};
inline constexpr Key KeyEnter{13};
inline constexpr Key KeyCtrlM{13};
inline constexpr Key KeyCtrlN{14};
inline constexpr Key KeyCtrlO{15};
inline constexpr Key KeyCtrlP{16};
inline constexpr Key KeyCtrlQ{17};
inline constexpr Key KeyCtrlR{18};
inline constexpr Key KeyCtrlS{19};
inline constexpr Key KeyCtrlT{20};
inline constexpr Key KeyCtrlU{21};
inline constexpr Key KeyCtrlV{22};
inline constexpr Key KeyCtrlW{23};
inline constexpr Key KeyCtrlX{24};
inline constexpr Key KeyCtrlY{25};
inline constexpr Key KeyCtrlZ{26};
inline constexpr Key KeyEsc{27};
inline constexpr Key KeyCtrlLsqBracket{27};
inline constexpr Key KeyCtrl3{27};
inline constexpr Key KeyCtrl4{28};
inline constexpr Key KeyCtrlBackslash{28};
inline constexpr Key KeyCtrl5{29};
inline constexpr Key KeyCtrlRsqBracket{29};
inline constexpr Key KeyCtrl6{30};
inline constexpr Key KeyCtrl7{31};
inline constexpr Key KeyCtrlSlash{31};
inline constexpr Key KeyCtrlUnderscore{31};
inline constexpr Key KeySpace{32};
inline constexpr Key KeyBackspace2{127};
inline constexpr Key KeyCtrl8{127};
inline constexpr Key MouseRight{65511};
inline constexpr Key MouseMiddle{65512};
inline constexpr Key MouseLeft{65513};
inline constexpr Key KeyArrowRight{65514};
inline constexpr Key KeyArrowLeft{65515};
inline constexpr Key KeyArrowDown{65516};
inline constexpr Key KeyArrowUp{65517};
inline constexpr Key KeyPgdn{65518};
inline constexpr Key KeyPgup{65519};
inline constexpr Key KeyEnd{65520};
inline constexpr Key KeyHome{65521};
inline constexpr Key KeyDelete{65522};
inline constexpr Key KeyInsert{65523};
inline constexpr Key KeyF12{65524};
inline constexpr Key KeyF11{65525};
inline constexpr Key KeyF10{65526};
inline constexpr Key KeyF9{65527};
inline constexpr Key KeyF8{65528};
inline constexpr Key KeyF7{65529};
inline constexpr Key KeyF6{65530};
inline constexpr Key KeyF5{65531};
inline constexpr Key KeyF4{65532};
inline constexpr Key KeyF3{65533};
inline constexpr Key KeyF2{65534};
inline constexpr Key KeyF1{65535};
inline constexpr Key KeyAltCtrlTilde{65536};
inline constexpr Key KeyAltCtrl2{65536};
inline constexpr Key KeyAltCtrlSpace{65536};
inline constexpr Key KeyAltCtrlA{65537};
inline constexpr Key KeyAltCtrlB{65538};
inline constexpr Key KeyAltCtrlC{65539};
inline constexpr Key KeyAltCtrlD{65540};
inline constexpr Key KeyAltCtrlE{65541};
inline constexpr Key KeyAltCtrlF{65542};
inline constexpr Key KeyAltCtrlG{65543};
inline constexpr Key KeyAltBackspace{65544};
inline constexpr Key KeyAltCtrlH{65544};
inline constexpr Key KeyAltTab{65545};
inline constexpr Key KeyAltCtrlI{65545};
inline constexpr Key KeyAltCtrlJ{65546};
inline constexpr Key KeyAltCtrlK{65547};
inline constexpr Key KeyAltCtrlL{65548};
inline constexpr Key KeyAltEnter{65549};
inline constexpr Key KeyAltCtrlM{65549};
inline constexpr Key KeyAltCtrlN{65550};
inline constexpr Key KeyAltCtrlO{65551};
inline constexpr Key KeyAltCtrlP{65552};
inline constexpr Key KeyAltCtrlQ{65553};
inline constexpr Key KeyAltCtrlR{65554};
inline constexpr Key KeyAltCtrlS{65555};
inline constexpr Key KeyAltCtrlT{65556};
inline constexpr Key KeyAltCtrlU{65557};
inline constexpr Key KeyAltCtrlV{65558};
inline constexpr Key KeyAltCtrlW{65559};
inline constexpr Key KeyAltCtrlX{65560};
inline constexpr Key KeyAltCtrlY{65561};
inline constexpr Key KeyAltCtrlZ{65562};
inline constexpr Key KeyAltEsc{65563};
inline constexpr Key KeyAltCtrlLsqBracket{65563};
inline constexpr Key KeyAltCtrl3{65563};
inline constexpr Key KeyAltCtrl4{65564};
inline constexpr Key KeyAltCtrlBackslash{65564};
inline constexpr Key KeyAltCtrl5{65565};
inline constexpr Key KeyAltCtrlRsqBracket{65565};
inline constexpr Key KeyAltCtrl6{65566};
inline constexpr Key KeyAltCtrl7{65567};
inline constexpr Key KeyAltCtrlSlash{65567};
inline constexpr Key KeyAltCtrlUnderscore{65567};
inline constexpr Key KeyAltSpace{65568};
inline constexpr Key KeyAltA{65633};
inline constexpr Key KeyAltB{65634};
inline constexpr Key KeyAltC{65635};
inline constexpr Key KeyAltD{65636};
inline constexpr Key KeyAltE{65637};
inline constexpr Key KeyAltF{65638};
inline constexpr Key KeyAltG{65639};
inline constexpr Key KeyAltH{65640};
inline constexpr Key KeyAltI{65641};
inline constexpr Key KeyAltJ{65642};
inline constexpr Key KeyAltK{65643};
inline constexpr Key KeyAltL{65644};
inline constexpr Key KeyAltM{65645};
inline constexpr Key KeyAltN{65646};
inline constexpr Key KeyAltO{65647};
inline constexpr Key KeyAltP{65648};
inline constexpr Key KeyAltQ{65649};
inline constexpr Key KeyAltR{65650};
inline constexpr Key KeyAltS{65651};
inline constexpr Key KeyAltT{65652};
inline constexpr Key KeyAltU{65653};
inline constexpr Key KeyAltV{65654};
inline constexpr Key KeyAltW{65655};
inline constexpr Key KeyAltX{65656};
inline constexpr Key KeyAltY{65657};
inline constexpr Key KeyAltZ{65658};
inline constexpr Key KeyAltBackspace2{65663};
inline constexpr Key KeyAltCtrl8{65663};
inline constexpr Key KeyAltArrowRight{131050};
inline constexpr Key KeyAltArrowLeft{131051};
inline constexpr Key KeyAltArrowDown{131052};
inline constexpr Key KeyAltArrowUp{131053};
inline constexpr Key KeyAltPgdn{131054};
inline constexpr Key KeyAltPgup{131055};
inline constexpr Key KeyAltEnd{131056};
inline constexpr Key KeyAltHome{131057};
inline constexpr Key KeyAltDelete{131058};
inline constexpr Key KeyAltInsert{131059};
inline constexpr Key KeyAltF12{131060};
inline constexpr Key KeyAltF11{131061};
inline constexpr Key KeyAltF10{131062};
inline constexpr Key KeyAltF9{131063};
inline constexpr Key KeyAltF8{131064};
inline constexpr Key KeyAltF7{131065};
inline constexpr Key KeyAltF6{131066};
inline constexpr Key KeyAltF5{131067};
inline constexpr Key KeyAltF4{131068};
inline constexpr Key KeyAltF3{131069};
inline constexpr Key KeyAltF2{131070};
inline constexpr Key KeyAltF1{131071};

// Whether the value is one of the 141 named keys.
bool IsAKey(Key k);
// The named keys in ascending order.
std::span<const Key> AllKeys();
// The key whose name is exactly `name` (case matters). The error text is
// "<name> does not belong to Key values".
[[nodiscard]] std::expected<Key, std::string> KeyString(std::string_view name);

// Text forms used by the configuration file and by JSON.
std::string KeyMarshalText(Key k);
[[nodiscard]] std::expected<Key, std::string> KeyUnmarshalText(std::string_view text);
// A JSON string literal, quotes included.
std::string KeyMarshalJSON(Key k);
// `json` must be one JSON string (surrounding JSON white space allowed);
// otherwise the error is "Key should be a string, got <json>".
[[nodiscard]] std::expected<Key, std::string> KeyUnmarshalJSON(std::string_view json);

// JSON string encoding and decoding, shared with whoever needs the same
// escapes. Decode accepts exactly one string token; lone surrogates and
// invalid UTF-8 become U+FFFD.
std::string JSONQuote(std::string_view s);
[[nodiscard]] std::expected<std::string, std::string> JSONUnquote(std::string_view json);

}  // namespace uiterm
