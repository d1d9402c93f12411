// Turns one reader's key events into text with its own keyboard layout
// (xkbcommon), independent of the desktop's: modifiers and locks, AltGr, the
// keypad, dead keys through a compose table that is the same on every host, and
// Alt + keypad codes.
#pragma once

#include <QString>
#include <bitset>
#include <memory>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct xkb_compose_state;

class KeyTranslator {
  public:
    struct Output {
        enum class Kind {
            None,               // no character (a modifier, a release, a dead key)
            Text,               // `text` typed
            Enter,              // Enter or keypad Enter
            Tab,                // Tab
            Undecodable,        // a dead-key sequence that composes nothing
            DeadKeyUncomposed,  // a dead key, and no compose table to combine it
        };
        Kind kind = Kind::None;
        QString text;
    };

    // A translator for LAYOUT and VARIANT (as in xkeyboard-config, e.g. "de",
    // "nodeadkeys"); nullptr with `error` set when they do not name a layout.
    static std::unique_ptr<KeyTranslator> create(const QString& layout, const QString& variant,
                                                 QString& error);
    // True when LAYOUT and VARIANT name a layout; else false with `error` set
    // as create() sets it.
    static bool layoutExists(const QString& layout, const QString& variant, QString& error);
    ~KeyTranslator();
    KeyTranslator(const KeyTranslator&) = delete;
    KeyTranslator& operator=(const KeyTranslator&) = delete;

    // One EV_KEY event: `code` from linux/input-event-codes.h, value 1 press,
    // 0 release, 2 autorepeat. Autorepeat is ignored: a reader never holds a
    // key down on purpose, so a repeat is a stalled press, not a character.
    Output feed(int code, int value);

    // Forgets which keys are down (locks stay as they are): after the kernel
    // lost events, every key counts as up.
    void resync();

  private:
    KeyTranslator() = default;
    bool compileKeymap(const QString& layout, const QString& variant, QString& error);
    void updateKey(int code, bool down);
    Output press(int code);
    Output release(int code);
    bool altHeld() const;

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    xkb_compose_state* compose_ = nullptr;
    unsigned int altModifier_ = 0xffffffff;  // index of Alt in the keymap; XKB_MOD_INVALID: none
    std::bitset<768> down_;                  // keys held, by event code
    QString altCodeDigits_;                  // keypad digits typed while Alt is held
};
