/*
 * Builds predicates from plain functions, from functions that take an extra context value, and as
 * the inverse of another predicate. One table runs them directly, with variables and through the
 * copy made by predicateWithSubstitutionVariables, and the answers must agree because these
 * predicates make no use of variables. The last test applies them as filters to whole lists.
 */
#include "kit/Predicates.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace plenar;

namespace {

bool isHidden(const std::string &name)
{
    return !name.empty() && name[0] == '.';
}

// Keeps names that start with the context's prefix; no context keeps all.
bool hasPrefix(const std::string &name, const std::any &context)
{
    // The pointer form of any_cast gives null instead of throwing when the context is empty or
    // holds another type. The type has to match exactly: a bare "Back" would be stored as const
    // char * and count as no prefix, so the tests wrap it in std::string.
    const auto *prefix = std::any_cast<std::string>(&context);
    // With a start position of 0, rfind can match only at the beginning and does not search the
    // rest of the name.
    return !prefix || name.rfind(*prefix, 0) == 0;
}

bool contextIsNone(const std::string &, const std::any &context)
{
    return !context.has_value();
}

} // namespace

TEST(Predicates, EvaluateEachKindWithAndWithoutVariables)
{
    // name is itself a hidden name, so a predicate that wrongly used it in place of the object
    // would call "Photos" hidden.
    const QVariantMap variables{{QStringLiteral("x"), 1}, {QStringLiteral("name"), QStringLiteral(".a")}};
    const auto mono = predicateWithFunction<std::string>(isHidden);
    const auto withContext = predicateWithFunction<std::string>(hasPrefix, std::string("Back"));
    const auto noContext = predicateWithFunction<std::string>(hasPrefix, std::any());
    const auto inverse = predicateWithInverseOf<std::string>(mono);
    const auto doubleInverse = predicateWithInverseOf<std::string>(inverse);

    struct Case {
        const char *what;
        Predicate<std::string>::Ptr predicate;
        std::string object;
        bool expected;
    } cases[] = {
        {"mono yes", mono, ".Trashes", true},
        {"mono no", mono, "Backups.backupdb", false},
        {"mono empty name", mono, "", false},
        {"context yes", withContext, "Backups.backupdb", true},
        {"context no", withContext, "Photos", false},
        {"no context accepts all", noContext, "Photos", true},
        {"inverse of hidden", inverse, ".Trashes", false},
        {"inverse of visible", inverse, "Photos", true},
        {"double inverse hidden", doubleInverse, ".Trashes", true},
        {"double inverse visible", doubleInverse, "Photos", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.predicate->evaluateWithObject(c.object), c.expected);
        EXPECT_EQ(c.predicate->evaluateWithObject(c.object, variables), c.expected);
        EXPECT_EQ(c.predicate->evaluateWithObject(c.object, {}), c.expected);
        EXPECT_FALSE(c.predicate->predicateFormat().has_value());
        // The copy has to be a separate object, even though there is nothing in it to substitute,
        // and has to decide like the original.
        const auto copy = c.predicate->predicateWithSubstitutionVariables(variables);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), c.predicate.get());
        EXPECT_EQ(copy->evaluateWithObject(c.object), c.expected);
        EXPECT_FALSE(copy->predicateFormat().has_value());
    }
}

TEST(Predicates, NoContextReachesTheFunctionAsNone)
{
    EXPECT_TRUE(predicateWithFunction<std::string>(contextIsNone, std::any())->evaluateWithObject("x"));
    // An empty string is still a context: the std::any holds a value, so the function does not see
    // none.
    EXPECT_FALSE(predicateWithFunction<std::string>(contextIsNone, std::string())->evaluateWithObject("x"));
}

TEST(Predicates, FilterKeepsOrderAndInverseTurnsSkipIntoKeep)
{
    const std::vector<std::string> names{".DS_Store", "Backups.backupdb", ".Trashes", "Photos", "Back"};
    const auto skip = predicateWithFunction<std::string>(isHidden);
    // skip accepts the names to leave out, so its inverse accepts the ones to keep. The two dotted
    // names go and the others stay in their order.
    EXPECT_EQ(filteredArrayUsingPredicate(names, *predicateWithInverseOf<std::string>(skip)),
              (std::vector<std::string>{"Backups.backupdb", "Photos", "Back"}));
    // A name equal to the prefix also starts with it, so "Back" stays.
    EXPECT_EQ(filteredArrayUsingPredicate(names, *predicateWithFunction<std::string>(hasPrefix, std::string("Back"))),
              (std::vector<std::string>{"Backups.backupdb", "Back"}));
    EXPECT_TRUE(filteredArrayUsingPredicate(std::vector<std::string>{}, *skip).empty());

    // The same calls work with a lambda, another element type and a QStringList. "ab" has 2
    // characters and goes, "abcd" has 4 and stays.
    const auto longName = predicateWithFunction<QString>([](const QString &s) { return s.size() > 3; });
    EXPECT_EQ(filteredArrayUsingPredicate(QStringList{QStringLiteral("ab"), QStringLiteral("abcd")}, *longName),
              QStringList{QStringLiteral("abcd")});
}
