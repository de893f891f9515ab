/*
 * Wraps plain function pointers as immutable, shared predicates and filters containers with them.
 * The factory functions return a shared pointer to the base class, so function predicates and
 * their inverses can be used alike. An evaluation goes straight to the stored function, or through
 * an inverse to the predicate it wraps. The function predicates ignore substitution variables,
 * while an inverse passes them on when evaluating.
 */
#pragma once
// Predicates over plain functions: a yes/no function about an object serves as
// a filter, and any predicate can be negated. They have no textual form.
#include <QString>
#include <QVariantMap>
#include <any>
#include <memory>
#include <optional>
#include <vector>

namespace plenar {

template <typename T>
class Predicate {
public:
    using Ptr = std::shared_ptr<const Predicate<T>>;
    virtual ~Predicate() = default;

    virtual bool evaluateWithObject(const T &object) const = 0;
    virtual bool evaluateWithObject(const T &object, const QVariantMap &substitutionVariables) const = 0;
    // None for every predicate made from a function.
    virtual std::optional<QString> predicateFormat() const = 0;
    virtual Ptr predicateWithSubstitutionVariables(const QVariantMap &variables) const = 0;
};

// A bare function pointer cannot carry captured state, so anything the function needs besides the
// object travels in the std::any, which the function has to unpack with the type that was stored.
// The pointer is called without a check and must not be null.
template <typename T>
class Function_NSPredicate final : public Predicate<T> {
public:
    // The context is handed to the function on every call; an empty one means none.
    using Function = bool (*)(const T &object, const std::any &context);

    Function_NSPredicate(Function function, std::any context)
        : function_(function), context_(std::move(context)) {}

    bool evaluateWithObject(const T &object) const override { return function_(object, context_); }
    bool evaluateWithObject(const T &object, const QVariantMap &) const override
    {
        return function_(object, context_);
    }
    std::optional<QString> predicateFormat() const override { return std::nullopt; }
    typename Predicate<T>::Ptr predicateWithSubstitutionVariables(const QVariantMap &) const override
    {
        // There is nothing to substitute, so the result is an equal predicate with its own copy of
        // the context.
        return std::make_shared<Function_NSPredicate<T>>(*this);
    }
    Function function() const { return function_; }
    const std::any &context() const { return context_; }

private:
    Function function_;
    std::any context_;
};

template <typename T>
class MonoFunction_NSPredicate final : public Predicate<T> {
public:
    using Function = bool (*)(const T &object);

    explicit MonoFunction_NSPredicate(Function function) : function_(function) {}

    bool evaluateWithObject(const T &object) const override { return function_(object); }
    bool evaluateWithObject(const T &object, const QVariantMap &) const override { return function_(object); }
    std::optional<QString> predicateFormat() const override { return std::nullopt; }
    typename Predicate<T>::Ptr predicateWithSubstitutionVariables(const QVariantMap &) const override
    {
        return std::make_shared<MonoFunction_NSPredicate<T>>(*this);
    }
    Function function() const { return function_; }

private:
    Function function_;
};

// Holds a share of the wrapped predicate, which therefore lives at least as long as this one. It
// is dereferenced without a check, so it must not be null.
template <typename T>
class Inverse_NSPredicate final : public Predicate<T> {
public:
    explicit Inverse_NSPredicate(typename Predicate<T>::Ptr predicate) : predicate_(std::move(predicate)) {}

    bool evaluateWithObject(const T &object) const override { return !predicate_->evaluateWithObject(object); }
    bool evaluateWithObject(const T &object, const QVariantMap &variables) const override
    {
        return !predicate_->evaluateWithObject(object, variables);
    }
    std::optional<QString> predicateFormat() const override { return std::nullopt; }
    typename Predicate<T>::Ptr predicateWithSubstitutionVariables(const QVariantMap &) const override
    {
        return std::make_shared<Inverse_NSPredicate<T>>(*this);
    }
    const typename Predicate<T>::Ptr &predicate() const { return predicate_; }

private:
    typename Predicate<T>::Ptr predicate_;
};

// T appears only inside nested type names, from which the compiler cannot deduce it, so callers
// spell it out, as in predicateWithFunction<int>(f, context). The number of arguments picks
// between this overload and the one without a context.
template <typename T>
typename Predicate<T>::Ptr predicateWithFunction(typename Function_NSPredicate<T>::Function function,
                                                 std::any context)
{
    return std::make_shared<Function_NSPredicate<T>>(function, std::move(context));
}

template <typename T>
typename Predicate<T>::Ptr predicateWithFunction(typename MonoFunction_NSPredicate<T>::Function function)
{
    return std::make_shared<MonoFunction_NSPredicate<T>>(function);
}

// Inverting twice stacks two wrappers instead of unwrapping the first: where the function gives
// true, the first inverse gives false and the second true again.
template <typename T>
typename Predicate<T>::Ptr predicateWithInverseOf(typename Predicate<T>::Ptr predicate)
{
    return std::make_shared<Inverse_NSPredicate<T>>(std::move(predicate));
}

// The elements that the predicate accepts, in their order (std::vector or QList).
template <typename Array, typename T>
Array filteredArrayUsingPredicate(const Array &array, const Predicate<T> &predicate)
{
    // Accepted elements are copied and the input stays as it was. With a predicate for even
    // numbers, {1, 2, 3, 4} gives {2, 4}; an empty input, or one with no match, gives an empty
    // container.
    Array kept;
    for (const auto &element : array)
        if (predicate.evaluateWithObject(element))
            kept.push_back(element);
    return kept;
}

} // namespace plenar
