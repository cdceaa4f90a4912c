// Loads a scene file, sets a field as text and reads the value routed from
// it: what a program does with the installed kivo libraries.
//   kivo_consumer scene.xml   prints "plus.out = 41"
#include <kivo/database/Inits>
#include <kivo/database/fields/Field>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>

#include <iostream>
#include <sstream>

using namespace kivo::database;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: kivo_consumer SCENE.xml\n";
        return 2;
    }
    inits();

    boost::intrusive_ptr<Loader> loader(new Loader(argv[1], nullptr));
    if (!loader->read(true))
        return 1;
    NamingContext& names = *loader->getNamingContext();
    if (!names.count("twice") || !names.count("plus"))
        return 1;

    // "twice.out" is routed to "plus.in" by the scene.
    boost::intrusive_ptr<Field> in = names["twice"]->getField(INPUT, "in");
    boost::intrusive_ptr<Field> out = names["plus"]->getField(OUTPUT, "out");
    std::istringstream text("20");
    in->read(text);

    std::ostringstream value;
    out->write(value);
    std::cout << "plus.out = " << value.str() << '\n';
    return value.str() == "41" ? 0 : 1;
}
