// The command list of the classic setmode algorithm: each clause compiles to
// commands that set, clear or copy bits, applied in order to a mode.
#include "mode_changes.h"

#include <cerrno>
#include <cstdlib>

#include "win.h"

namespace {

constexpr uint16_t SET_ID_BITS = 06000;
constexpr uint16_t STICKY_BIT = 01000;
constexpr uint16_t STANDARD_BITS = 06777;  // everything but the sticky bit
// The set-id bit belongs to its class, so masking SET_ID_BITS with the who bits picks the right
// one: 'u+s' gives 06000 & 04700 = 04000, and 'g+s' gives 02000.
constexpr uint16_t USER_BITS = 04700, GROUP_BITS = 02070, OTHER_BITS = 00007;
constexpr uint16_t READ_BITS = 0444, WRITE_BITS = 0222, EXEC_BITS = 0111;
constexpr uint16_t DIRECTORY_TYPE = 0040000;

// Collects commands in a growing array and hands it over in finish(). An allocation failure is
// remembered, after which further additions do nothing, so callers need to look only at the end
// result.
class command_writer {
public:
    explicit command_writer(uint16_t allowed) : allowed_(allowed) {}
    ~command_writer() { std::free(commands_); }

    bool failed() const { return failed_; }

    // '+', '-' or '=' with the given bits; '=' clears the who bits first.
    void add_operation(char op, uint16_t who, uint16_t bits)
    {
        // 'u=rw' becomes '-' 04700 followed by '+' 0600, which turns 0755 into 0055 and then 0655.
        // Without who letters the clearing covers all of STANDARD_BITS, while the bits added are
        // still limited by allowed_.
        if (op == '=') {
            push({'-', 0, who != 0 ? who : STANDARD_BITS});
            op = '+';
        }
        push({op, 0, static_cast<uint16_t>((who != 0 ? who : allowed_) & bits)});
    }

    void add_conditional_exec(char op, uint16_t who)
    {
        push({'X', op == '-' ? MODE_X_CLEAR : uint8_t{0}, static_cast<uint16_t>((who != 0 ? who : allowed_) & EXEC_BITS)});
    }

    // Copy the bits of class `source` ('u', 'g' or 'o') with operator `op`.
    void add_copy(char source, char op, uint16_t who)
    {
        // 0xFFFF leaves the copied bits unmasked when classes are named. Without who letters all
        // three classes are targets and allowed_ masks them: with a creation mask of 022, '+u' on
        // 0700 gives 0755.
        mode_change c{source, 0, 0xFFFF};
        if (who != 0) {
            c.flags = static_cast<uint8_t>(((who & 0400) != 0 ? MODE_COPY_TO_USER : 0) |
                                           ((who & 0040) != 0 ? MODE_COPY_TO_GROUP : 0) |
                                           ((who & 0004) != 0 ? MODE_COPY_TO_OTHER : 0));
        } else {
            c.flags = MODE_COPY_TO_USER | MODE_COPY_TO_GROUP | MODE_COPY_TO_OTHER;
            c.bits = allowed_;
        }
        c.flags |= op == '+' ? MODE_COPY_SET : op == '-' ? MODE_COPY_CLEAR : MODE_COPY_SET | MODE_COPY_CLEAR;
        push(c);
    }

    mode_change_list *finish()
    {
        push({0, 0, 0});
        if (failed_)
            return nullptr;
        auto *list = static_cast<mode_change_list *>(std::malloc(sizeof(mode_change_list)));
        if (list == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        list->commands = commands_;
        // The list owns the array from here on; clearing the pointer keeps the destructor from
        // freeing it.
        commands_ = nullptr;
        return list;
    }

private:
    void push(mode_change c)
    {
        if (failed_)
            return;
        if (count_ == capacity_) {
            size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
            auto *grown = static_cast<mode_change *>(std::realloc(commands_, capacity * sizeof(mode_change)));
            if (grown == nullptr) {
                failed_ = true;
                errno = ENOMEM;
                return;
            }
            commands_ = grown;
            capacity_ = capacity;
        }
        commands_[count_++] = c;
    }

    // Complement of the creation mask, applied only where no who letter was given: mask 022 turns
    // '+w' into 0200, while 'a+w' adds 0222.
    uint16_t allowed_;
    mode_change *commands_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
    bool failed_ = false;
};

uint16_t read_creation_mask()
{
    // _umask reports the old mask only while setting a new one, so the second call has to restore
    // it for the whole process.
    int mask = _umask(0);
    _umask(mask);
    return static_cast<uint16_t>(mask);
}

mode_change_list *invalid()
{
    errno = EINVAL;
    return nullptr;
}

// Compiles one clause list; p is at a who letter or an operator.
bool compile_symbolic(const char *p, command_writer &out)
{
    for (;;) {
        uint16_t who = 0;
        for (;; ++p) {
            if (*p == 'a')
                who |= STANDARD_BITS;
            else if (*p == 'u')
                who |= USER_BITS;
            else if (*p == 'g')
                who |= GROUP_BITS;
            else if (*p == 'o')
                who |= OTHER_BITS;
            else
                break;
        }
        // 'o+s' and 'o+t' are accepted but add nothing; 'go+s' is not such a case and sets 02000.
        bool who_only_other = who == OTHER_BITS;
        // One or more operations follow the who letters.
        do {
            // An empty clause, as after a trailing comma, brings the terminating NUL here and
            // fails before p is read again.
            char op = *p++;
            if (op != '+' && op != '-' && op != '=')
                return false;
            bool assigned = false;  // '=' has done its clearing
            uint16_t op_who = who;
            uint16_t perm = 0;
            bool conditional_exec = false;
            for (;; ++p) {
                char c = *p;
                if (c == 'r') {
                    perm |= READ_BITS;
                } else if (c == 'w') {
                    perm |= WRITE_BITS;
                } else if (c == 'x') {
                    perm |= EXEC_BITS;
                } else if (c == 'X') {
                    conditional_exec = true;
                } else if (c == 's') {
                    if (!who_only_other)
                        perm |= SET_ID_BITS;
                } else if (c == 't') {
                    if (!who_only_other) {
                        // add_operation masks with the who bits, and no class includes the sticky
                        // bit, so it is added here. An op_who of 0 must stay 0 to keep meaning
                        // that no who letters were given.
                        op_who |= op_who != 0 ? STICKY_BIT : 0;
                        perm |= STICKY_BIT;
                    }
                } else if (c == 'u' || c == 'g' || c == 'o') {
                    if (perm != 0) {
                        out.add_operation(op, op_who, perm);
                        perm = 0;
                    }
                    if (op == '=') {
                        // A copy assigns the class's permission bits; like
                        // every assignment it also drops the set-id bits.
                        if (!assigned)
                            out.add_operation('-', op_who, SET_ID_BITS);
                        // Keeps the test after the loop from emitting another '=' with no bits,
                        // which would wipe out the copy.
                        assigned = true;
                    }
                    if (op == '+' && conditional_exec) {
                        out.add_conditional_exec(op, op_who);
                        conditional_exec = false;
                    }
                    out.add_copy(c, op, op_who);
                } else {
                    break;
                }
            }
            // 'go=' has no permission letters but must still clear its classes; 'go+' emits
            // nothing.
            if (perm != 0 || (op == '=' && !assigned))
                out.add_operation(op, op_who, perm);
            // Comes after the plain bits, since the clearing done for '=' would remove what X
            // adds.
            if (conditional_exec)
                out.add_conditional_exec(op, op_who);
        } while (*p == '+' || *p == '-' || *p == '=');
        if (*p == '\0')
            return true;
        if (*p++ != ',')
            return false;
    }
}

}  // namespace

mode_change_list *compile_mode_changes(const char *text)
{
    if (text == nullptr || *text == '\0')
        return invalid();
    command_writer out(static_cast<uint16_t>(~read_creation_mask()));
    if (*text >= '0' && *text <= '9') {
        char *end = nullptr;
        long value = std::strtol(text, &end, 8);
        // strtol stops at the first character that is not octal, so '0648' leaves the '8' unread
        // and is refused.
        if (*end != '\0' || value < 0 || value > 07777)
            return invalid();
        // Naming all 07777 bits as who replaces the whole mode and keeps the creation mask out:
        // '0644' becomes '-' 07777, then '+' 0644.
        out.add_operation('=', STANDARD_BITS | STICKY_BIT, static_cast<uint16_t>(value));
        return out.finish();
    }
    // invalid() would overwrite the ENOMEM that push() stored.
    if (!compile_symbolic(text, out))
        return out.failed() ? nullptr : invalid();
    return out.finish();
}

uint16_t apply_mode_changes(const mode_change_list *list, uint16_t mode)
{
    // The result may lose its execute bits before an 'X' is reached: 'a=rX' takes 0755 through
    // 0000 and 0444 to 0555, because the test looks at the original.
    const uint16_t original = mode;
    uint16_t result = mode;
    for (const mode_change *c = list->commands; c->op != 0; ++c) {
        switch (c->op) {
        case 'u':
        case 'g':
        case 'o': {
            // Read before any clearing, so a class can be copied onto itself, and from result, so
            // it includes the effect of earlier commands.
            uint16_t value = c->op == 'u' ? (result >> 6) & 7 : c->op == 'g' ? (result >> 3) & 7 : result & 7;
            if ((c->flags & MODE_COPY_CLEAR) != 0) {
                // 'g-o' on 0775 clears only the copied value 5 and gives 0725; 'g=u' on 0754
                // clears the full 070 first and gives 0774.
                uint16_t clear = (c->flags & MODE_COPY_SET) != 0 ? 7 : value;
                if ((c->flags & MODE_COPY_TO_USER) != 0)
                    result &= static_cast<uint16_t>(~((clear << 6) & c->bits));
                if ((c->flags & MODE_COPY_TO_GROUP) != 0)
                    result &= static_cast<uint16_t>(~((clear << 3) & c->bits));
                if ((c->flags & MODE_COPY_TO_OTHER) != 0)
                    result &= static_cast<uint16_t>(~(clear & c->bits));
            }
            if ((c->flags & MODE_COPY_SET) != 0) {
                if ((c->flags & MODE_COPY_TO_USER) != 0)
                    result |= static_cast<uint16_t>((value << 6) & c->bits);
                if ((c->flags & MODE_COPY_TO_GROUP) != 0)
                    result |= static_cast<uint16_t>((value << 3) & c->bits);
                if ((c->flags & MODE_COPY_TO_OTHER) != 0)
                    result |= static_cast<uint16_t>(value & c->bits);
            }
            break;
        }
        case '+':
            result |= c->bits;
            break;
        case '-':
            result &= static_cast<uint16_t>(~c->bits);
            break;
        case 'X':
            // Decided on the mode before any change, as for a directory.
            if ((original & (DIRECTORY_TYPE | EXEC_BITS)) != 0) {
                if ((c->flags & MODE_X_CLEAR) != 0)
                    result &= static_cast<uint16_t>(~c->bits);
                else
                    result |= c->bits;
            }
            break;
        default:
            break;
        }
    }
    // Only permission bits change; the file type stays.
    return static_cast<uint16_t>((original & ~07777) | (result & 07777));
}

void free_mode_changes(mode_change_list *list)
{
    if (list == nullptr)
        return;
    std::free(list->commands);
    std::free(list);
}
