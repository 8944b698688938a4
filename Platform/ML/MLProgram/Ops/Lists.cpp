// Lists (TensorArrays: make_list, list_length, list_write, list_read, list_gather,
// list_scatter), as converters write loops that collect one tensor per step, and
// classify, the last op of a classifier.
//
// A list value is immutable (TensorList behind a shared pointer): list_write and
// list_scatter make a new list that shares the untouched elements with the old one, so
// a list carried through a while_loop, or read after a later write, never changes under
// a reader. Written elements are copies of their values. The results of every op here
// are made when it runs (OpDefinition::produce), so a function holding them runs op by
// op.
//
// Choices where the op definitions leave the behaviour open:
// - an element never written (inside init_length, or a gap left by a write past the
//   end of a dynamic list) reads as zeros when the element shape is known, and is an
//   error when it is not;
// - indices are never negative (an error), and never past the end for reads;
// - list_scatter with a repeated index keeps the last value written;
// - classify's label is the first class holding the largest probability (NaN never
//   wins unless every probability is NaN, then the first class).
#include "Platform/ML/MLProgram/Memory.h"
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"

#include <cmath>
#include <cstring>

namespace platform::ml::mlprogram {

namespace {

const TensorList& listIn(const OpContext& c, std::string_view name = "ls") {
    const Tensor& t = c.in(name);
    if (!t.isList()) c.fail("input '" + std::string(name) + "' is not a list");
    return *t.list;
}

// While outputs are inferred: a list input must be there to check anything.
bool haveList(const OpContext& c, std::string_view name = "ls") {
    const Tensor& t = c.in(name);
    if (!t.isList()) {
        if (t.hasValues()) c.fail("input '" + std::string(name) + "' is not a list");
        return false;
    }
    return true;
}

std::vector<std::int64_t> indicesIn(const OpContext& c, std::string_view name, bool scalar) {
    const Tensor& t = c.in(name);
    if (t.dtype != DType::int32 || (scalar ? t.count() != 1 || t.rank() > 1 : t.rank() != 1))
        c.fail("input '" + std::string(name) + "' must be " + (scalar ? "an int32 scalar" : "an int32 vector") + ", got tensor<" +
               std::string(dtypeName(t.dtype)) + ", " + describe(t.shape) + ">");
    std::vector<std::int64_t> out(t.count());
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = t.i()[k];
        if (out[k] < 0) c.fail("index " + std::to_string(out[k]) + " is negative");
    }
    return out;
}

bool shapeKnown(const Dims& dims) {
    for (auto d : dims)
        if (d < 0) return false;
    return true;
}

Shape listShapeOf(const Dims& dims) {
    Shape s;
    for (auto d : dims) s.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
    return s;
}

bool writableType(DType t) { return t == DType::fp16 || t == DType::fp32 || t == DType::int32 || t == DType::boolean; }

// Checks that elements of `shape` and `dtype` fit `list`, and fixes the sizes the list
// did not know yet.
void fitElement(const OpContext& c, TensorList& list, DType dtype, const Shape& shape) {
    if (dtype != list.dtype)
        c.fail("writes " + std::string(dtypeName(dtype)) + " values into a list of " + std::string(dtypeName(list.dtype)));
    bool fits = list.elementDims.size() == shape.size();
    for (std::size_t d = 0; fits && d < shape.size(); ++d)
        fits = list.elementDims[d] < 0 || static_cast<std::size_t>(list.elementDims[d]) == shape[d];
    if (!fits && list.rankKnown)
        c.fail("writes an element of shape " + describe(shape) + " into a list of elements " + describe(list.elementDims));
    list.rankKnown = true;
    list.elementDims.assign(shape.begin(), shape.end());
}

// The value a write copies from: elements it can read.
const Tensor& valueIn(const OpContext& c) {
    const Tensor& value = c.in("value");
    if (value.isList() || (!value.data && value.count())) c.fail("value holds no elements to write");
    return value;
}

// Makes room for element `at`: a dynamic list grows, a fixed one refuses.
void reach(const OpContext& c, TensorList& list, std::int64_t at) {
    const auto index = static_cast<std::size_t>(at);
    if (index < list.elements.size()) return;
    if (!list.dynamicLength)
        c.fail("writes element " + std::to_string(at) + " of a list of fixed length " + std::to_string(list.elements.size()));
    if (index >= (std::size_t{1} << 24)) c.fail("writes element " + std::to_string(at) + ": the list would be too long");
    Tensor unwritten;
    unwritten.dtype = list.dtype;
    (void)MemoryCharge(saturatedProduct(index + 1, sizeof(Tensor)));  // the table fits the memory budget
    list.elements.resize(index + 1, unwritten);
}

// A copy of `count` elements of `from` starting at element `offset`, as a tensor of
// `shape` with storage of its own.
Tensor copyOut(const Tensor& from, std::size_t offset, Shape shape) {
    Tensor t = Tensor::allocate(from.dtype, std::move(shape));
    if (t.count()) std::memcpy(t.data, static_cast<const std::int32_t*>(from.data) + offset, t.count() * sizeof(std::int32_t));
    return t;
}

// Element `at` for reading: its own storage, or zeros when it was never written.
Tensor element(const OpContext& c, const TensorList& list, std::int64_t at) {
    if (static_cast<std::size_t>(at) >= list.elements.size())
        c.fail("reads element " + std::to_string(at) + " of a list of length " + std::to_string(list.elements.size()));
    const Tensor& e = list.elements[static_cast<std::size_t>(at)];
    if (e.data || e.count() == 0) return e;
    if (!list.rankKnown || !shapeKnown(list.elementDims))
        c.fail("reads element " + std::to_string(at) + ", which was never written, of a list whose element shape is not known yet");
    return Tensor::make(list.dtype, listShapeOf(list.elementDims));
}

std::shared_ptr<TensorList> copyOf(const TensorList& list) { return std::make_shared<TensorList>(list); }

// ---- make_list --------------------------------------------------------------------------

void addMakeList(OpRegistry& r) {
    auto make = [](OpContext& c) {
        auto list = std::make_shared<TensorList>();
        const std::string dtype = c.text("dtype", "fp32");
        const auto type = dtypeFromName(dtype);
        if (!type || !writableType(*type)) c.fail("dtype \"" + dtype + "\" is not one of fp16, fp32, int32, bool");
        list->dtype = *type;
        list->dynamicLength = c.flag("dynamic_length", true);
        if (c.has("elem_shape")) {
            // Sizes as int32 scalars (or one int32 vector); a string names a size known
            // only when the first element is written.
            for (const Tensor* d : c.list("elem_shape")) {
                if (d->dtype == DType::string) {
                    list->elementDims.push_back(-1);
                    continue;
                }
                if (!d->hasValues() || storageOf(d->dtype) != Storage::i32) c.fail("elem_shape must hold constant int32 sizes or names");
                for (std::size_t k = 0; k < d->count(); ++k) {
                    if (d->i()[k] < 0) c.fail("elem_shape holds the size " + std::to_string(d->i()[k]));
                    list->elementDims.push_back(d->i()[k]);
                }
            }
        } else {
            list->rankKnown = false;
        }
        std::int64_t length = 1;
        if (c.has("init_length")) {
            const Tensor& n = c.in("init_length");
            if (n.dtype != DType::int32 || n.count() != 1) c.fail("init_length must be an int32 scalar");
            length = n.i()[0];
        }
        if (length < 0 || length >= (std::int64_t{1} << 24)) c.fail("init_length " + std::to_string(length) + " is not a list length");
        Tensor unwritten;
        unwritten.dtype = list->dtype;
        (void)MemoryCharge(saturatedProduct(static_cast<std::size_t>(length), sizeof(Tensor)));  // the table fits the budget
        list->elements.assign(static_cast<std::size_t>(length), unwritten);
        c.setResult(0, TensorList::value(std::move(list)));
    };
    OpDefinition d;
    d.foldable = false;
    d.infer = [](OpContext& c) {
        const std::string dtype = c.text("dtype", "fp32");
        const auto type = dtypeFromName(dtype);
        if (!type || !writableType(*type)) c.fail("dtype \"" + dtype + "\" is not one of fp16, fp32, int32, bool");
        if (c.outputCount() != 1) c.fail("has one result");
        c.dependsOnData();
    };
    d.run = make;
    d.produce = make;
    r.add("make_list", std::move(d));
}

// ---- reading ------------------------------------------------------------------------------

void addListReads(OpRegistry& r) {
    OpDefinition length;
    length.foldable = false;
    length.infer = [](OpContext& c) {
        (void)haveList(c);
        c.dependsOnData();
    };
    length.produce = [](OpContext& c) {
        Tensor n = Tensor::make(DType::int32, {});
        n.i()[0] = static_cast<std::int32_t>(listIn(c).elements.size());
        c.setResult(0, std::move(n));
    };
    length.run = length.produce;
    r.add("list_length", std::move(length));

    OpDefinition read;
    read.foldable = false;
    read.infer = [](OpContext& c) {
        (void)haveList(c);
        c.dependsOnData();
    };
    read.produce = [](OpContext& c) {
        const TensorList& list = listIn(c);
        c.setResult(0, element(c, list, indicesIn(c, "index", true)[0]));
    };
    read.run = read.produce;
    r.add("list_read", std::move(read));

    OpDefinition gather;
    gather.foldable = false;
    gather.infer = [](OpContext& c) {
        (void)haveList(c);
        c.dependsOnData();
    };
    gather.produce = [](OpContext& c) {
        const TensorList& list = listIn(c);
        const auto indices = indicesIn(c, "indices", false);
        std::vector<Tensor> picked;
        for (auto at : indices) picked.push_back(element(c, list, at));
        // Every element has one shape; with nothing picked, sizes not known yet are 0.
        Shape shape = picked.empty() ? listShapeOf(list.rankKnown ? list.elementDims : Dims{}) : picked[0].shape;
        shape.insert(shape.begin(), indices.size());
        Tensor out = Tensor::allocate(list.dtype, shape);
        const std::size_t each = picked.empty() ? 0 : picked[0].count();
        for (std::size_t k = 0; k < picked.size(); ++k) {
            if (picked[k].shape != picked[0].shape) c.fail("the list's elements differ in shape");
            if (each) std::memcpy(static_cast<std::int32_t*>(out.data) + k * each, picked[k].data, each * sizeof(std::int32_t));
        }
        c.setResult(0, std::move(out));
    };
    gather.run = gather.produce;
    r.add("list_gather", std::move(gather));
}

// ---- writing ------------------------------------------------------------------------------

void addListWrites(OpRegistry& r) {
    OpDefinition write;
    write.foldable = false;
    write.infer = [](OpContext& c) {
        const Tensor& value = c.in("value");
        if (!writableType(value.dtype)) c.fail("value must be fp16, fp32, int32 or bool");
        if (haveList(c) && value.dtype != c.in("ls").dtype)
            c.fail("writes " + std::string(dtypeName(value.dtype)) + " values into a list of " + std::string(dtypeName(c.in("ls").dtype)));
        c.dependsOnData();
    };
    write.produce = [](OpContext& c) {
        const Tensor& value = valueIn(c);
        const auto at = indicesIn(c, "index", true)[0];
        auto list = copyOf(listIn(c));
        fitElement(c, *list, value.dtype, value.shape);
        reach(c, *list, at);
        list->elements[static_cast<std::size_t>(at)] = copyOut(value, 0, value.shape);
        c.setResult(0, TensorList::value(std::move(list)));
    };
    write.run = write.produce;
    r.add("list_write", std::move(write));

    OpDefinition scatter;
    scatter.foldable = false;
    scatter.infer = [](OpContext& c) {
        const Tensor& value = c.in("value");
        if (!writableType(value.dtype)) c.fail("value must be fp16, fp32, int32 or bool");
        if (haveList(c) && value.dtype != c.in("ls").dtype)
            c.fail("writes " + std::string(dtypeName(value.dtype)) + " values into a list of " + std::string(dtypeName(c.in("ls").dtype)));
        c.dependsOnData();
    };
    scatter.produce = [](OpContext& c) {
        const Tensor& value = valueIn(c);
        const auto indices = indicesIn(c, "indices", false);
        if (value.rank() == 0 || value.shape[0] != indices.size())
            c.fail("value " + describe(value.shape) + " does not hold one element for each of " + std::to_string(indices.size()) + " indices");
        const Shape each(value.shape.begin() + 1, value.shape.end());
        auto list = copyOf(listIn(c));
        fitElement(c, *list, value.dtype, each);
        const std::size_t n = elementCount(each);
        for (std::size_t k = 0; k < indices.size(); ++k) {
            reach(c, *list, indices[k]);
            list->elements[static_cast<std::size_t>(indices[k])] = copyOut(value, k * n, each);
        }
        c.setResult(0, TensorList::value(std::move(list)));
    };
    scatter.run = scatter.produce;
    r.add("list_scatter", std::move(scatter));
}

// ---- classify -----------------------------------------------------------------------------

void addClassify(OpRegistry& r) {
    auto check = [](const OpContext& c) -> const TensorList* {
        const Tensor& p = c.in("probabilities");
        if (p.dtype != DType::fp32) c.fail("probabilities must be fp32, got " + std::string(dtypeName(p.dtype)));
        const Tensor& classes = c.in("classes");
        if (!classes.isList()) c.fail("classes must be a constant list of int64 or string labels");
        const TensorList& list = *classes.list;
        if (list.dtype != DType::int64 && list.dtype != DType::string)
            c.fail("classes must be int64 or string labels, not " + std::string(dtypeName(list.dtype)));
        if (c.outputCount() != 2) c.fail("has two results, the label and the probabilities by label");
        if (p.count() != list.elements.size())
            c.fail("has " + std::to_string(list.elements.size()) + " classes and " + std::to_string(p.count()) + " probabilities");
        return &list;
    };
    auto classify = [check](OpContext& c) {
        const TensorList& classes = *check(c);
        const Tensor& p = c.in("probabilities");
        auto dict = std::make_shared<Dictionary>();
        dict->keyType = classes.dtype;
        const std::size_t n = classes.elements.size();
        std::size_t best = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const float v = p.f()[k];
            dict->values.push_back(v);
            if (k > 0 && (v > p.f()[best] || (std::isnan(p.f()[best]) && !std::isnan(v)))) best = k;
            if (classes.dtype == DType::string) dict->stringKeys.push_back(classes.elements[k].string(0));
            else dict->intKeys.push_back(k < classes.wide.size() ? classes.wide[k] : static_cast<std::int64_t>(classes.elements[k].number(0)));
        }
        dict->chosen = best;
        if (n == 0) c.fail("has no classes");
        // The label points at the dictionary too, which holds an int64 label exactly.
        Tensor label;
        if (classes.dtype == DType::string) {
            label = Tensor::makeString({dict->stringKeys[best]});
        } else {
            label = Tensor::make(DType::int64, {});
            label.i()[0] = static_cast<std::int32_t>(classes.elements[best].number(0));
        }
        label.dict = dict;
        Tensor probabilities;
        probabilities.dtype = classes.dtype;
        probabilities.dict = std::move(dict);
        c.setResult(0, std::move(label));
        c.setResult(1, std::move(probabilities));
    };
    OpDefinition d;
    d.foldable = false;
    d.infer = [check](OpContext& c) {
        (void)check(c);
        c.dependsOnData();
    };
    d.run = classify;
    d.produce = classify;
    r.add("classify", std::move(d));
}

}  // namespace

void registerListOps(OpRegistry& r) {
    addMakeList(r);
    addListReads(r);
    addListWrites(r);
    addClassify(r);
}

}  // namespace platform::ml::mlprogram
