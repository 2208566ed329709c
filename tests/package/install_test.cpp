/*
 * Compares the installer's plan for a set of facts with the expected order of steps, written as
 * one line of text. UPDATE_PlanRun also depends on the flash profile bound at the time, so a
 * scoped object binds it before planning and loads the profile again afterwards. A second test
 * plans each case twice, with and without a new secondary boot loader, and requires the same steps
 * up to the decision between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "flash/profile.h"
#include "package/components.h"
#include "package/install.h"

namespace {

// A plan as one line: each step's name; a component or the customisation in
// parentheses where it only does what it does either way (publish its progress
// value, log the archive's length).
std::string Steps(const INSTALL_PLAN_S& plan) {
    std::string out;
    for (int i = 0; i < plan.Count; ++i) {
        const INSTALL_ACTION_S& a = plan.Actions[i];
        std::string name;
        switch (a.Step) {
        case INSTALL_CHECKSUM:
            name = "checksum";
            break;
        case INSTALL_REMOVE_OEM:
            name = "rm-oem";
            break;
        case INSTALL_HAND_OVER:
            name = "hand-over";
            break;
        case INSTALL_LANGUAGE:
            name = "language";
            break;
        case INSTALL_PROVIDE_TOOL:
            name = "tool";
            break;
        case INSTALL_CUSTOMISATION:
            name = "custom";
            break;
        case INSTALL_STOP_COLLECTORS:
            name = "stop-gc";
            break;
        case INSTALL_COMPONENT:
            // The component's own table name is used, so renaming an entry in kComponentSteps
            // changes the expected lines in kPlans too.
            name = kComponentSteps[a.Component].Name;
            for (char& c : name) {
                // Blanks separate steps in the output, so a blank inside a component name becomes
                // a hyphen and the step stays one word.
                c = c == ' ' ? '-' : c;
            }
            break;
        case INSTALL_CONFIG:
            name = "config";
            break;
        case INSTALL_SLAVE_DECISION:
            name = "slave?";
            break;
        case INSTALL_SLAVE_ENV:
            name = "slave-env";
            break;
        }
        // Runs is looked at for these two kinds only; another step with Runs false would print
        // without parentheses and the difference would not show.
        bool partial = (a.Step == INSTALL_COMPONENT || a.Step == INSTALL_CUSTOMISATION) && !a.Runs;
        if (!out.empty()) {
            out.push_back(' ');
        }
        if (partial) {
            out.push_back('(');
        }
        out.append(name);
        if (partial) {
            out.push_back(')');
        }
    }
    return out;
}

struct PlanCase {
    const char* name;
    int profile; // 7: NAND; 3: NOR; both with the secondary processor. 4: NOR without it
    // Given by position in kPlans: the update types, whether the package holds a tool, a flag the
    // customisation needs, and SlaveNew. The third flag alone is not enough: a boot loader run has
    // it set and still prints "(custom)".
    INSTALL_FACTS_S facts;
    // Compared as a whole string, so an added, missing or moved step fails the case.
    const char* steps;
};

constexpr uint32_t kAll = UPDATE_TYPE_ALL;
// Combined with the update types by bitwise or. It ends the plan at "hand-over" only when the
// package also holds a tool; without one the plan is the same as for an installation here.
constexpr uint32_t kHandOver = UPDATE_TYPE_UPDATE;

// What each run does, in order, on each kind of board.
const PlanCase kPlans[] = {
    {"all, installed here",
     7,
     {kAll, false, true, false},
     "checksum rm-oem language tool custom stop-gc kernel program (tvconfig) web (uboot) slave? "
     "slave-kernel slave-program"},
    {"all, handed to the package's tool",
     7,
     {kAll | kHandOver, true, true, false},
     "checksum rm-oem hand-over"},
    {"all, to hand over but no tool in the package",
     7,
     {kAll | kHandOver, false, true, false},
     "checksum rm-oem language tool custom stop-gc kernel program (tvconfig) web (uboot) slave? "
     "slave-kernel slave-program"},
    {"a tool in the package, not asked to hand over (-loop)",
     7,
     {kAll, true, false, false},
     "checksum rm-oem language tool (custom) stop-gc kernel program (tvconfig) web (uboot) slave? "
     "slave-kernel slave-program"},
    {"boot loader only: no customisation, nothing written before it",
     7,
     {UPDATE_TYPE_UBOOT, false, true, false},
     "checksum rm-oem language tool (custom) stop-gc (kernel) (program) (tvconfig) (web) uboot "
     "slave? (slave-kernel) (slave-program) slave-uboot"},
    {"configuration only: customisation carried, partition reset",
     7,
     {UPDATE_TYPE_CONFIG, false, true, false},
     "checksum rm-oem language tool custom stop-gc (kernel) (program) (tvconfig) (web) (uboot) "
     "config slave? (slave-kernel) (slave-program)"},
    {"kernel run that renews the secondary boot loader",
     7,
     {UPDATE_TYPE_UIMAGE, false, false, true},
     "checksum rm-oem language tool (custom) stop-gc kernel (program) (tvconfig) (web) (uboot) "
     "slave? slave-env slave-kernel (slave-program) slave-uboot"},
    {"boot logo only: collectors stopped, no component",
     7,
     {UPDATE_TYPE_BOOTLOGO, false, true, false},
     "checksum rm-oem language tool custom stop-gc (kernel) (program) (tvconfig) (web) (uboot) "
     "slave? (slave-kernel) (slave-program)"},
    {"OEM only: collectors left running",
     7,
     {UPDATE_TYPE_OEM, false, true, false},
     "checksum rm-oem language tool custom (kernel) (program) (tvconfig) (web) (uboot) slave? "
     "(slave-kernel) (slave-program)"},
    {"secondary boot loader alone",
     7,
     {UPDATE_TYPE_SLAVE_UBOOT, false, false, false},
     "checksum rm-oem language tool (custom) (kernel) (program) (tvconfig) (web) (uboot) slave? "
     "(slave-kernel) (slave-program) slave-uboot"},
    {"all on the NOR board",
     3,
     {kAll, false, true, false},
     "checksum rm-oem language tool custom stop-gc kernel program (tvconfig) web (uboot) slave? "
     "slave-kernel slave-program"},
    {"all on the NOR board without the secondary processor",
     4,
     {kAll, false, true, false},
     "checksum rm-oem language tool custom stop-gc kernel program (tvconfig) web (uboot) slave? "
     "(slave-kernel) (slave-program)"},
    {"boot loader that renews nothing on the board without it",
     4,
     {UPDATE_TYPE_UBOOT, false, false, true},
     "checksum rm-oem language tool (custom) stop-gc (kernel) (program) (tvconfig) (web) uboot "
     "slave? slave-env (slave-kernel) (slave-program)"},
};

// Binds a profile for one scope. The destructor runs on each way out, including the early return
// of a failed ASSERT, so a case does not leave its profile bound for the next one. The object
// needs a name: a temporary would be destroyed before the plan is made.
struct BoundProfile {
    // EXPECT is used because a fatal assertion returns from its function and cannot be used in a
    // constructor.
    explicit BoundProfile(int number) { EXPECT_EQ(FLASH_BindProfile(number), 0); }
    ~BoundProfile() { FLASH_LoadProfile(); }
};

TEST(InstallPlan, StepsOfEachRun) {
    for (const PlanCase& c : kPlans) {
        SCOPED_TRACE(c.name);
        BoundProfile bound(c.profile);
        EXPECT_EQ(Steps(UPDATE_PlanRun(c.facts)), c.steps);
    }
}

// The installation plans without knowing whether the secondary boot loader
// must be renewed and plans again once it knows: the steps up to that
// decision must be the same either way.
TEST(InstallPlan, DecisionOnTheSecondaryBootLoaderKeepsTheStepsBeforeIt) {
    for (const PlanCase& c : kPlans) {
        SCOPED_TRACE(c.name);
        BoundProfile bound(c.profile);
        // Both copies override SlaveNew, so the value in the table does not matter here and each
        // case covers both outcomes.
        INSTALL_FACTS_S no = c.facts;
        no.SlaveNew = false;
        INSTALL_FACTS_S yes = c.facts;
        yes.SlaveNew = true;
        INSTALL_PLAN_S before = UPDATE_PlanRun(no);
        INSTALL_PLAN_S after = UPDATE_PlanRun(yes);
        int i = 0;
        // Stops at the decision or at the end of the plan. For "all, installed here" it stops at
        // index 11, after "(uboot)"; the handed-over plan has three steps and no decision, so it
        // runs to the end.
        for (; i < before.Count && before.Actions[i].Step != INSTALL_SLAVE_DECISION; ++i) {
            // The second plan could be shorter, so the index is checked before its actions are
            // read.
            ASSERT_LT(i, after.Count);
            EXPECT_EQ(before.Actions[i].Step, after.Actions[i].Step);
            EXPECT_EQ(before.Actions[i].Component, after.Actions[i].Component);
            EXPECT_EQ(before.Actions[i].Runs, after.Actions[i].Runs);
        }
        // Skipped for a plan that was handed over, which has no decision to compare.
        if (i < before.Count) {
            EXPECT_EQ(after.Actions[i].Step, INSTALL_SLAVE_DECISION);
            // Renewal puts the environment step directly after the decision. An installation that
            // plans again at that point can therefore go on from the next index without repeating
            // or losing a step.
            EXPECT_EQ(after.Actions[i + 1].Step, INSTALL_SLAVE_ENV);
        }
    }
}

} // namespace
