#include "input/key_translator.h"

#include "input/alt_code.h"
#include "input/input_log.h"

#include <linux/input.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>
#include <QByteArray>
#include <QFile>
#include <array>
#include <cstdio>
#include <mutex>

namespace {

// evdev key codes are xkb key codes shifted by 8 (the X11 convention).
constexpr int kXkbOffset = 8;

xkb_keycode_t xkbCode(int code) {
    return static_cast<xkb_keycode_t>(code + kXkbOffset);
}

// The keypad digit a key stands for in an Alt code, by position (as Windows
// reads them, whatever Num Lock says); -1 for other keys.
int keypadDigit(int code) {
    switch (code) {
        case KEY_KP0:
            return 0;
        case KEY_KP1:
            return 1;
        case KEY_KP2:
            return 2;
        case KEY_KP3:
            return 3;
        case KEY_KP4:
            return 4;
        case KEY_KP5:
            return 5;
        case KEY_KP6:
            return 6;
        case KEY_KP7:
            return 7;
        case KEY_KP8:
            return 8;
        case KEY_KP9:
            return 9;
        default:
            return -1;
    }
}

// Dead keys combine as the reader's keyboard would, whatever the host's
// locale: always through the UTF-8 table that most locales use, never a
// locale's own one (pt_BR composes ´ c to ç where the others give ć) nor the
// user's ~/.XCompose, so one capture gives one barcode on every host.
QString composeTablePath() {
    const QString folder =
        qEnvironmentVariable("XLOCALEDIR", QStringLiteral("/usr/share/X11/locale"));
    return folder + QStringLiteral("/en_US.UTF-8/Compose");
}

// The reader's dead keys' table; null (said once) when it cannot be had.
xkb_compose_table* loadComposeTable(xkb_context* context) {
    const QString path = composeTablePath();
    const QByteArray name = QFile::encodeName(path);
    xkb_compose_table* table = nullptr;
    if (FILE* file = std::fopen(name.constData(), "re")) {
        table = xkb_compose_table_new_from_file(
            context, file, "en_US.UTF-8", XKB_COMPOSE_FORMAT_TEXT_V1, XKB_COMPOSE_COMPILE_NO_FLAGS);
        std::fclose(file);
    }
    static std::once_flag warned;
    if (table == nullptr) {
        std::call_once(warned, [&path] {
            qCWarning(lcInput).noquote().nospace()
                << "no compose table for dead keys: " << path
                << (QFile::exists(path) ? QStringLiteral(" cannot be read")
                                        : QStringLiteral(" is missing (package libx11-data)"))
                << "; a scan that uses a dead key is dropped";
        });
    }
    return table;
}

// Dead keys, from dead_grave to dead_longsolidusoverlay.
bool isDeadKey(xkb_keysym_t sym) {
    return sym >= XKB_KEY_dead_grave && sym <= 0xfe93;
}

QString utf8Text(const char* buffer, int size) {
    return size > 0 ? QString::fromUtf8(buffer, size) : QString();
}

}  // namespace

bool KeyTranslator::compileKeymap(const QString& layout, const QString& variant, QString& error) {
    // The reader's own layout: never the XKB_DEFAULT_* of the environment.
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context_ == nullptr) {
        error = QStringLiteral("cannot start xkbcommon");
        return false;
    }
    // Failures come back as one clear line of ours, not xkbcommon's own.
    xkb_context_set_log_level(context_, XKB_LOG_LEVEL_CRITICAL);
    const QByteArray layoutName = layout.toUtf8();
    const QByteArray variantName = variant.toUtf8();
    const xkb_rule_names names{"evdev", "pc105", layoutName.constData(),
                               variantName.isEmpty() ? nullptr : variantName.constData(), nullptr};
    keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap_ == nullptr) {
        error = u"unknown keyboard layout \"" + layout +
                (variant.isEmpty() ? QString() : u":" + variant) +
                u"\" (the layouts are listed in /usr/share/X11/xkb/rules/evdev.lst, package "
                u"xkb-data)";
        return false;
    }
    return true;
}

bool KeyTranslator::layoutExists(const QString& layout, const QString& variant, QString& error) {
    return KeyTranslator().compileKeymap(layout, variant, error);
}

std::unique_ptr<KeyTranslator> KeyTranslator::create(const QString& layout, const QString& variant,
                                                     QString& error) {
    std::unique_ptr<KeyTranslator> translator(new KeyTranslator);
    if (!translator->compileKeymap(layout, variant, error)) {
        return nullptr;
    }
    translator->state_ = xkb_state_new(translator->keymap_);
    translator->altModifier_ = xkb_keymap_mod_get_index(translator->keymap_, XKB_MOD_NAME_ALT);
    // Readers that type keypad digits expect Num Lock on, as desktops start.
    xkb_state_update_key(translator->state_, xkbCode(KEY_NUMLOCK), XKB_KEY_DOWN);
    xkb_state_update_key(translator->state_, xkbCode(KEY_NUMLOCK), XKB_KEY_UP);

    if (xkb_compose_table* table = loadComposeTable(translator->context_)) {
        translator->compose_ = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
        xkb_compose_table_unref(table);
    }
    return translator;
}

KeyTranslator::~KeyTranslator() {
    xkb_compose_state_unref(compose_);
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

KeyTranslator::Output KeyTranslator::feed(int code, int value) {
    if (code < 0 || code >= static_cast<int>(down_.size())) {
        return {};
    }
    switch (value) {
        case 1:
            return press(code);
        case 0:
            return release(code);
        default:
            return {};
    }
}

void KeyTranslator::resync() {
    for (int code = 0; code < static_cast<int>(down_.size()); ++code) {
        if (down_.test(code)) {
            updateKey(code, false);
        }
    }
    altCodeDigits_.clear();
    if (compose_ != nullptr) {
        xkb_compose_state_reset(compose_);
    }
}

void KeyTranslator::updateKey(int code, bool down) {
    if (!down && !down_.test(code)) {
        return;  // a release of a key that is not down changes nothing
    }
    down_.set(code, down);
    xkb_state_update_key(state_, xkbCode(code), down ? XKB_KEY_DOWN : XKB_KEY_UP);
}

bool KeyTranslator::altHeld() const {
    return altModifier_ != XKB_MOD_INVALID &&
           xkb_state_mod_index_is_active(state_, altModifier_, XKB_STATE_MODS_EFFECTIVE) > 0;
}

KeyTranslator::Output KeyTranslator::press(int code) {
    const int digit = keypadDigit(code);
    if (altHeld()) {
        if (digit >= 0) {
            altCodeDigits_.append(QChar(u'0' + digit));
            updateKey(code, true);
            return {};
        }
        altCodeDigits_.clear();
    }

    // The symbol comes from the state before this key changes it.
    const xkb_keycode_t key = xkbCode(code);
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, key);
    Output out;
    if (sym == XKB_KEY_Return || sym == XKB_KEY_KP_Enter) {
        out.kind = Output::Kind::Enter;
    } else if (sym == XKB_KEY_Tab || sym == XKB_KEY_ISO_Left_Tab) {
        out.kind = Output::Kind::Tab;
    }
    if (out.kind != Output::Kind::None) {
        if (compose_ != nullptr) {
            xkb_compose_state_reset(compose_);
        }
        updateKey(code, true);
        return out;
    }

    std::array<char, 64> buffer{};
    if (compose_ != nullptr && sym != XKB_KEY_NoSymbol &&
        xkb_compose_state_feed(compose_, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
        switch (xkb_compose_state_get_status(compose_)) {
            case XKB_COMPOSE_COMPOSING:
                updateKey(code, true);
                return {};
            case XKB_COMPOSE_COMPOSED:
                out.text = utf8Text(buffer.data(), xkb_compose_state_get_utf8(
                                                       compose_, buffer.data(), buffer.size()));
                xkb_compose_state_reset(compose_);
                updateKey(code, true);
                out.kind = out.text.isEmpty() ? Output::Kind::None : Output::Kind::Text;
                return out;
            case XKB_COMPOSE_CANCELLED:
                xkb_compose_state_reset(compose_);
                updateKey(code, true);
                out.kind = Output::Kind::Undecodable;
                return out;
            case XKB_COMPOSE_NOTHING:
                break;
        }
    }
    if (isDeadKey(sym)) {
        // A dead key that nothing composes would type nothing: the scan would
        // go out with a letter missing.
        updateKey(code, true);
        return {compose_ == nullptr ? Output::Kind::DeadKeyUncomposed : Output::Kind::Undecodable,
                {}};
    }
    out.text =
        utf8Text(buffer.data(), xkb_state_key_get_utf8(state_, key, buffer.data(), buffer.size()));
    updateKey(code, true);
    if (out.text.size() == 1 && (out.text.front() == u'\r' || out.text.front() == u'\n')) {
        // Ctrl+M or Ctrl+J: how readers that emulate control characters end a line.
        return {Output::Kind::Enter, {}};
    }
    out.kind = out.text.isEmpty() ? Output::Kind::None : Output::Kind::Text;
    return out;
}

KeyTranslator::Output KeyTranslator::release(int code) {
    updateKey(code, false);
    if (altCodeDigits_.isEmpty() || altHeld()) {
        return {};
    }
    const QChar character = AltCode::character(altCodeDigits_);
    altCodeDigits_.clear();
    if (character.isNull()) {
        return {};
    }
    return {Output::Kind::Text, QString(character)};
}
