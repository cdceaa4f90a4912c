// "MMUManipulator": the node that holds a manoeuvring-unit manipulator and
// shows its supplies as fields.
#ifndef KIVO_PLUGINS_MMUMANIPULATOR_MMUMANIPULATORNODE_H
#define KIVO_PLUGINS_MMUMANIPULATOR_MMUMANIPULATORNODE_H

#include "MMUManipulator.h"

#include <kivo/database/core/Registration>
#include <kivo/database/fields/SField>
#include <kivo/display/3D/nodes/ManipulatorNode>

namespace kivo
{
namespace display
{
namespace viz3D
{

/// Outputs headRotation, power and oxygen are written by the manipulator.
/// The refills powerIn, oxygenIn and deltaPosition act on every write: once
/// taken, the node parks the field at "not a number" (which it never
/// acts on), so the same value written again is a change again.
class MMUManipulatorNode : public ManipulatorNode
{
    KIVO_DECLARE_TYPE()

public:
    MMUManipulatorNode(kivo::database::Manager* manager = nullptr, kivo::database::CallbackThread* thread = nullptr);
    ~MMUManipulatorNode() override;

    MMUManipulator* getMMUManipulator();

    kivo::database::SFQuat* headRotation;
    kivo::database::SFFloat* power;
    kivo::database::SFFloat* powerIn;
    kivo::database::SFFloat* powerConsumption;
    kivo::database::SFFloat* oxygenIn;
    kivo::database::SFFloat* oxygen;
    kivo::database::SFFloat* oxygenConsumption;
    kivo::database::SFVec3* deltaPosition;
    kivo::database::SFFloat* maxRadius;

protected:
    static void powerConsumptionCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void oxygenConsumptionCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void deltaPositionCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void oxygenInCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void powerInCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void maxRadiusCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);

private:
    /// Writes "not a number" into a refill field just taken; a routed field
    /// keeps its source's value (it refills when the source changes).
    template <class Field, class Value> void park(Field* field, const Value& parked);
};

} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
