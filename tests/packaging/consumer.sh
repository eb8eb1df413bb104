# Sourced by the packaging tests: checks of programs built against an installed device library.
# The caller defines fail() and sets work (a scratch folder).
#
# consumer_checks DEST PREFIX CONSUMER_DIR VERSION
#   DEST/PREFIX is where the library was installed for the prefix PREFIX (DEST empty or a
#   staging root). Every public header compiles on its own; a C program including every C
#   header and a C++ program including every header compile warning-free (C11; C++17 and 20;
#   -Wall -Wextra -pedantic); C and C++ programs build through pkg-config and find_package,
#   shared and static, and run.
consumer_checks() {
    local dest=$1 prefix=$2 consumer=$3 version=$4
    local root=$dest$prefix
    local inc=$root/include/vorlixane lib
    lib=$(find "$root" -name "libvorlixane.so.$version" -printf '%h')
    [ -n "$lib" ] || fail "no libvorlixane.so.$version under $root"
    local expected="$version aErrTimeout 21"
    local expected_cpp="$version store/0012AB34/.settings aErrIO"
    local strict=(-Wall -Wextra -pedantic -Werror)
    local h name c_all=$work/all.c cpp_all=$work/all.cpp

    # Each header alone, as programs include it; the C ones (those with C linkage) as C too.
    : >"$c_all"
    : >"$cpp_all"
    for h in "$inc"/*.h; do
        name=$(basename "$h")
        echo "#include <vorlixane/$name>" >>"$cpp_all"
        echo "#include <vorlixane/$name>" | c++ -std=c++20 "${strict[@]}" -fsyntax-only \
            -I"$root/include" -x c++ - 2>"$work/err" ||
            { cat "$work/err"; fail "$name alone in C++"; }
        if grep -q 'extern "C"' "$h"; then
            echo "#include <vorlixane/$name>" >>"$c_all"
            echo "#include <vorlixane/$name>" | cc -std=c11 "${strict[@]}" -fsyntax-only \
                -I"$root/include" -x c - 2>"$work/err" ||
                { cat "$work/err"; fail "$name alone in C"; }
        fi
    done
    [ "$(wc -l <"$c_all")" -ge 10 ] || fail "only $(wc -l <"$c_all") C headers installed"
    echo 'int main(void) { return 0; }' >>"$c_all"
    echo 'int main() { return 0; }' >>"$cpp_all"

    # pkg-config, the way a staged tree is used: the sysroot prefixes its paths.
    local PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
    export PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
    [ "$(pkg-config --variable=pcfiledir vorlixane)" = "$lib/pkgconfig" ] ||
        fail "pkg-config found another vorlixane: $(pkg-config --variable=pcfiledir vorlixane)"
    [ "$(pkg-config --modversion vorlixane)" = "$version" ] || fail "pkg-config version"
    local cflags libs static_libs
    cflags=$(pkg-config --cflags vorlixane) libs=$(pkg-config --libs vorlixane) ||
        fail "pkg-config --cflags --libs vorlixane"
    cc -std=c11 "${strict[@]}" -o "$work/all_c" "$c_all" $cflags $libs 2>"$work/err" ||
        { cat "$work/err"; fail "a C11 program including every C header"; }
    for std in c++17 c++20; do
        c++ -std=$std "${strict[@]}" -o "$work/all_$std" "$cpp_all" $cflags $libs 2>"$work/err" ||
            { cat "$work/err"; fail "a $std program including every header"; }
    done
    cc -std=c11 -Wall -o "$work/c_pc" "$consumer/hello.c" $cflags $libs || fail "C via pkg-config"
    c++ -std=c++20 -Wall -o "$work/cpp_pc" "$consumer/hello.cpp" $cflags $libs ||
        fail "C++ via pkg-config"
    static_libs=$(pkg-config --static --libs vorlixane | sed 's/-lvorlixane\b//')
    cc -std=c11 -Wall -o "$work/c_pc_static" "$consumer/hello.c" $cflags \
        $(pkg-config --libs-only-L vorlixane) -Wl,-Bstatic -lvorlixane -Wl,-Bdynamic $static_libs ||
        fail "C against the static library via pkg-config --static"
    run c_pc "$expected" "$lib"
    run cpp_pc "$expected_cpp" "$lib"
    run c_pc_static "$expected"
    needs "$work/c_pc" yes
    needs "$work/c_pc_static" no
    unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

    # find_package.
    cmake -S "$consumer" -B "$work/user" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release \
        >"$work/user.log" 2>&1 || { cat "$work/user.log"; fail "find_package project configure"; }
    grep -q "^Vorlixane_DIR:PATH=$lib/cmake/Vorlixane\$" "$work/user/CMakeCache.txt" ||
        fail "found another Vorlixane: $(grep Vorlixane_DIR "$work/user/CMakeCache.txt")"
    cmake --build "$work/user" -j2 >>"$work/user.log" 2>&1 ||
        { cat "$work/user.log"; fail "find_package project build"; }
    for form in shared static; do
        ln -sf "user/hello_c_$form" "$work/c_$form"
        ln -sf "user/hello_cpp_$form" "$work/cpp_$form"
    done
    run c_shared "$expected" "$lib"
    run cpp_shared "$expected_cpp" "$lib"
    run c_static "$expected"
    run cpp_static "$expected_cpp"
    needs "$work/user/hello_cpp_shared" yes
    needs "$work/user/hello_cpp_static" no
}

# run NAME EXPECTED [LD_LIBRARY_PATH]: the program in $work prints EXPECTED and succeeds.
run() {
    local out
    out=$(LD_LIBRARY_PATH=${3:-} "$work/$1") || fail "$1 failed: $out"
    [ "$out" = "$2" ] || fail "$1 printed '$out', not '$2'"
}
# needs PROGRAM yes|no: whether the program loads the shared library.
needs() {
    local n
    n=$(readelf -d "$1" | grep -c 'NEEDED.*libvorlixane')
    if [ "$2" = yes ]; then [ "$n" = 1 ] || fail "$1 does not load libvorlixane"; fi
    if [ "$2" = no ]; then [ "$n" = 0 ] || fail "$1 loads libvorlixane"; fi
}
