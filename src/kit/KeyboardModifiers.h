#pragma once
// The modifier keys held at this moment.
#include <Qt>
#include <functional>

namespace plenar {

class KeyboardModifiers {
public:
    // Bits of the modifier mask.
    static constexpr quint32 ShiftKeyMask = 1u << 17;
    static constexpr quint32 ControlKeyMask = 1u << 18;
    static constexpr quint32 OptionKeyMask = 1u << 19;
    static constexpr quint32 CommandKeyMask = 1u << 20;
    static constexpr quint32 DeviceIndependentMask = 0x1e0000;

    static bool shiftKeyDown();
    static bool optionKeyDown();
    // The held modifiers equal the mask exactly.
    static bool modifierKeysDown(quint32 mask);

    // The query of the keyboard state. The graphical layer installs
    // QGuiApplication::queryKeyboardModifiers; tests install their own. Without
    // one, every answer is no.
    using Query = std::function<Qt::KeyboardModifiers()>;
    static void setQuery(Query query);

    // The held modifiers as a mask of the bits above.
    static quint32 currentFlags();
};

} // namespace plenar
