/*
 * Decides whether a message dialog's answer counts as yes.
 */
#include "platform/dialogs.h"

namespace zephra_desktop::platform {

bool is_affirmative(const MessageAnswer& answer, const std::string& ok_label) {
    switch (answer.kind) {
        case MessageAnswer::Kind::Ok:
        case MessageAnswer::Kind::Yes:
            return true;
        // Custom counts only when it matches the OK label: with ok_label "Save", pressing "Save"
        // is yes.
        case MessageAnswer::Kind::Custom:
            return answer.custom == ok_label;
        default:
            return false;
    }
}

}  // namespace zephra_desktop::platform
