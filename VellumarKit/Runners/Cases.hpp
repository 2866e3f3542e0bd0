#pragma once
// One visitor from several lambdas, for std::visit over the runner types' variants.

namespace vellumar::kit::detail {

template <class... F>
struct Cases : F... {
    using F::operator()...;
};

}  // namespace vellumar::kit::detail
