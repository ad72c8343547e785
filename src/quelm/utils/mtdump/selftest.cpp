// The self-test that ends the module body when it runs as the main program:
// five save/load cases on "test_dump.mtd" in the working directory, each
// removing the file when it ends. Like module-level code, it reads and binds
// its names in the module namespace.
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

// print(<line>): as in any call, the name `print` is looked up before the
// argument is evaluated, so `make_line` runs after the lookup.
template <class F>
void print_line(const rt::Scope& g, F&& make_line) {
    py::object print = g["print"_id];
    rt::call(print, {make_line()});
}
void print_line(const rt::Scope& g, const char* line) {
    print_line(g, [&] { return py::str(line); });
}

// "<prefix>" + str(value)
py::object prefixed_str(const char* prefix, py::handle value) { return rt::concat(py::str(prefix), rt::str(value)); }

// A save result as printed, every entry but the key text:
// {k: v for k, v in save_result.items() if k != 'passphrase'}
py::object without_passphrase(py::handle save_result) {
    py::dict entries;
    py::object it = rt::iterate(rt::call(rt::attr_of(save_result, "items"_id)));
    while (py::object item = rt::next_item(it)) {
        auto [k, v] = rt::unpack<2>(item);
        if (rt::ne(k, "passphrase"_id)) rt::set_item(entries, k, v);
    }
    return entries;
}

// assert holds
void assert_(bool holds) {
    if (!holds) rt::raise_(PyExc_AssertionError);
}

// if os.path.exists(test_file): os.remove(test_file)
void remove_test_file(const rt::Scope& g) {
    py::object exists = rt::attr_of(rt::attr_of(g["os"_id], "path"_id), "exists"_id);
    // A step can fail before the file has been written. Without this test the clean-up would then
    // raise its own error in place of the one that matters.
    if (rt::truthy(rt::call(exists, {g["test_file"_id]}))) {
        py::object remove = rt::attr_of(g["os"_id], "remove"_id);
        rt::call(remove, {g["test_file"_id]});
    }
}

// try: steps() finally: remove the test file.
template <class F>
void with_clean_up(const rt::Scope& g, F&& steps) {
    rt::try_finally(steps, [&] { remove_test_file(g); });
}

// try: steps() except <cls> as e: handler(), with `e` bound in the namespace for the
// handler's duration and unbound afterwards, as the interpreter does. The
// class is looked up, and tested, while the error is being handled.
template <class F, class H>
void except_as_e(const rt::Scope& g, py::handle name_of_class, F&& steps, H&& handler) {
    rt::try_except(
        steps, [&] { return g[name_of_class]; },
        [&](const rt::PyError& e) {
            g.set("e"_id, e.value());
            // The handler's end rebinds and deletes `e`, also when it raises.
            rt::try_finally(handler, [&] {
                g.set("e"_id, py::none());
                g.del("e"_id);
            });
        });
}

// save_result = save_dump(sample_obj, test_file, <constant keywords>)
void save(const rt::Scope& g, std::initializer_list<rt::Keyword> keywords) {
    py::object save_dump = g["save_dump"_id];
    py::object result = rt::call_kw(save_dump, {g["sample_obj"_id], g["test_file"_id]}, keywords);
    // The binding happens only after save_dump returns, so a failed save leaves the result of the
    // previous case in place.
    g.set("save_result"_id, result);
}

void bind_load_pair(const rt::Scope& g, py::handle loaded) {
    auto [obj, info] = rt::unpack<2>(loaded);
    g.set("loaded_obj"_id, obj);
    g.set("info"_id, info);
}

// This compares by value with ==, since loading builds a new object.
bool loaded_matches(const rt::Scope& g) { return rt::eq(g["loaded_obj"_id], g["sample_obj"_id]); }

py::object dump_member(const rt::Scope& g, py::handle key) {
    // The "dump" entry is the same record from which load_dump_steps takes the encryption flag,
    // compression, checksum and serializer.
    return rt::item_of(rt::item_of(g["info"_id], "dump"_id), key);
}

}  // namespace

void run_self_test(const rt::Scope& g) {
    print_line(g, "Running mtdump test suite...");
    py::dict sample_obj;
    sample_obj["string"] = py::str("hello world");
    sample_obj["integer"] = py::int_(42);
    sample_obj["float"] = py::float_(3.14159);
    py::list items;
    for (int i : {1, 2, 3}) items.append(py::int_(i));
    for (const char* letter : {"a", "b", "c"}) items.append(py::str(letter));
    sample_obj["list"] = items;
    py::dict nested;
    nested["nested_key"] = py::str("nested_value");
    sample_obj["dict"] = nested;
    sample_obj["bytes"] = py::bytes("some binary data");
    sample_obj["none"] = py::none();
    g.set("sample_obj"_id, sample_obj);
    g.set("test_file"_id, py::str("test_dump.mtd"));

    print_line(g, "\n--- Testing Case 1: Default Settings ---");
    with_clean_up(g, [&] {
        save(g, {});
        print_line(g, [&] { return prefixed_str("Saved dump with result: ", without_passphrase(g["save_result"_id])); });
        py::object load_dump = g["load_dump"_id];
        g.set("loaded_obj"_id, rt::call(load_dump, {g["test_file"_id]}));
        assert_(loaded_matches(g));
        print_line(g, "SUCCESS: Loaded object matches original object.");
    });

    print_line(g, "\n--- Testing Case 2: Encryption with 'auto' passphrase ---");
    with_clean_up(g, [&] {
        save(g, {{"passphrase"_id, "auto"_id}});
        print_line(g, [&] { return prefixed_str("Saved encrypted dump with result: ", without_passphrase(g["save_result"_id])); });
        py::object load_dump = g["load_dump"_id];
        py::object test_file = g["test_file"_id];
        py::object key = rt::item_of(g["save_result"_id], "passphrase"_id);
        bind_load_pair(g, rt::call_kw(load_dump, {test_file}, {{"passphrase"_id, key}, {"return_info"_id, py::bool_(true)}}));
        assert_(loaded_matches(g));
        assert_(rt::is(dump_member(g, "encrypted"_id), py::bool_(true)));
        print_line(g, "SUCCESS: Loaded encrypted object matches original object.");
        print_line(g, [&] { return prefixed_str("SUCCESS: Info confirms encryption: ", dump_member(g, "encrypted"_id)); });
    });

    print_line(g, "\n--- Testing Case 3: Dill serializer and custom meta ---");
    py::dict custom_meta;
    custom_meta["experiment_id"] = py::str("exp_123");
    custom_meta["user"] = py::str("test_user");
    g.set("custom_meta"_id, custom_meta);
    with_clean_up(g, [&] {
        except_as_e(
            g, "ImportError"_id,
            [&] {
                // The keyword value is a global: looked up after the callee and
                // the positional arguments.
                py::object save_dump = g["save_dump"_id];
                py::object sample_obj = g["sample_obj"_id], test_file = g["test_file"_id];
                py::object meta = g["custom_meta"_id];
                g.set("save_result"_id, rt::call_kw(save_dump, {sample_obj, test_file},
                                                    {{"serializer"_id, "dill"_id}, {"meta"_id, meta}}));
                print_line(g, [&] { return prefixed_str("Saved dump with dill and meta: ", without_passphrase(g["save_result"_id])); });
                py::object load_dump = g["load_dump"_id];
                bind_load_pair(g, rt::call_kw(load_dump, {g["test_file"_id]}, {{"return_info"_id, py::bool_(true)}}));
                assert_(loaded_matches(g));
                assert_(rt::eq(dump_member(g, "serializer"_id), "dill"_id));
                assert_(rt::eq(rt::item_of(rt::item_of(g["info"_id], "meta"_id), "experiment_id"_id), "exp_123"_id));
                print_line(g, "SUCCESS: Loaded object (with dill) matches original object.");
                print_line(g, [&] { return prefixed_str("SUCCESS: Custom metadata loaded correctly: ", rt::item_of(g["info"_id], "meta"_id)); });
            },
            [&] { print_line(g, [&] { return prefixed_str("SKIPPED: ", g["e"_id]); }); });
    });

    print_line(g, "\n--- Testing Case 4: Checksum failure ---");
    with_clean_up(g, [&] {
        save(g, {});
        print_line(g, "Testing with incorrect checksum...");
        except_as_e(
            g, "MTDChecksumError"_id,
            [&] {
                py::object load_dump = g["load_dump"_id];
                rt::call_kw(load_dump, {g["test_file"_id]}, {{"checksum"_id, "incorrect_checksum"_id}});
            },
            [&] { print_line(g, [&] { return prefixed_str("SUCCESS: Correctly caught checksum error: ", g["e"_id]); }); });
    });

    print_line(g, "\n--- Testing Case 5: Result passthrough ---");
    with_clean_up(g, [&] {
        save(g, {{"passphrase"_id, "auto"_id}});
        print_line(g, [&] { return prefixed_str("Saved dump with result for passthrough: ", without_passphrase(g["save_result"_id])); });
        py::object load_dump = g["load_dump"_id];
        g.set("loaded_obj"_id, rt::call_star_kw(load_dump, py::tuple(), g["save_result"_id]));
        assert_(loaded_matches(g));
        print_line(g, "SUCCESS: Loaded object via result passthrough matches original.");
    });

    print_line(g, "\nAll tests completed.");
}

}  // namespace quelm::utils::mtdump
