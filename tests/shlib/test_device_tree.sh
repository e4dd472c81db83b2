#!/usr/bin/env bash
# The board's device-tree patch (board_patch_device_tree of tests/shlib/image.sh) on this host:
# it finds the second ECSPI controller by its compatible and its address wherever the kernel's
# device tree puts it (under the AIPS bus as 6.1 has it, under the SPBA bus as 6.12 has it, with
# either second compatible), patches that node alone, and refuses a tree with none or two. Trees
# of that shape are written here; each DTB given is patched and read back the same way (the
# kernels' own imx8mp-evk.dtb, from a board stage's cache).
#
# Usage: test_device_tree.sh [DTB...]
# Needs dtc and fdtget (device-tree-compiler): as root installed, else skipped (exit status 77).
# Exit status 0 when every check passes, 1 when one fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=shlib/deps.sh
. "$repo/shlib/deps.sh"
# shellcheck source=tests/shlib/checks.sh
. "$repo/tests/shlib/checks.sh"
# shellcheck source=tests/shlib/image.sh
. "$repo/tests/shlib/image.sh"
deps_require device-tree-compiler
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# spi NAME ADDRESS SECOND_COMPATIBLE: one ECSPI node of the i.MX8MP, as the kernels describe it.
spi() {
    cat <<NODE
spi@$2 { compatible = "fsl,imx8mp-ecspi", "$3"; reg = <0x$2 0x10000>;
    #address-cells = <1>; #size-cells = <0>; status = "disabled";
    dmas = <1 2 3>; dma-names = "rx", "tx"; };
NODE
}

# tree NAME BUS_NODES: writes scratch/NAME.dtb, a board's tree with BUS_NODES under its AIPS bus.
tree() {
    dtc -q -I dts -O dtb -o "$scratch/$1.dtb" - <<TREE
/dts-v1/;
/ { compatible = "fsl,imx8mp-evk", "fsl,imx8mp"; #address-cells = <2>; #size-cells = <2>;
    aliases { spi0 = "/soc@0/bus@30800000/spi@30bb0000"; };
    soc@0 { compatible = "simple-bus"; #address-cells = <1>; #size-cells = <1>; ranges;
        bus@30800000 { compatible = "fsl,aips-bus", "simple-bus"; reg = <0x30800000 0x400000>;
            #address-cells = <1>; #size-cells = <1>; ranges;
            $2
            spi@30bb0000 { compatible = "nxp,imx8mp-fspi"; reg = <0x30bb0000 0x10000>; };
        };
    };
};
TREE
}

tree aips "$(spi ecspi1 30820000 fsl,imx51-ecspi) $(spi ecspi2 30830000 fsl,imx51-ecspi)"
tree spba "spba-bus@30800000 { compatible = \"fsl,spba-bus\", \"simple-bus\";
    #address-cells = <1>; #size-cells = <1>; ranges;
    $(spi ecspi1 30820000 fsl,imx6ul-ecspi) $(spi ecspi2 30830000 fsl,imx6ul-ecspi) };"
tree none "$(spi ecspi1 30820000 fsl,imx51-ecspi)"
tree two "$(spi ecspi2 30830000 fsl,imx51-ecspi) sub@30900000 { #address-cells = <1>;
    #size-cells = <1>; ranges; $(spi ecspi2 30830000 fsl,imx51-ecspi) };"
# The right address on another kind of device is not the controller.
tree other "spi@30830000 { compatible = \"fsl,imx8mp-flexspi\"; reg = <0x30830000 0x10000>; };"

# patched_as_meant DTB NODE: DTB patched, and read back: NODE enabled without DMA, SPI bus 1, one
# spidev child on chip select 0 at 6 MHz, and the first controller as it was.
patched_as_meant() {
    local out=$scratch/patched.dtb node=$2
    rm -f "$out"
    board_patch_device_tree "$1" "$out" || return 1
    [ "$(fdtget "$out" "$node" status)" = okay ] \
        && ! fdtget "$out" "$node" dmas >/dev/null 2>&1 \
        && ! fdtget "$out" "$node" dma-names >/dev/null 2>&1 \
        && [ "$(fdtget "$out" /aliases spi1)" = "$node" ] \
        && [ "$(fdtget -l "$out" "$node")" = spidev@0 ] \
        && [ "$(fdtget "$out" "$node/spidev@0" compatible)" = rohm,dh2228fv ] \
        && [ "$(fdtget -t u "$out" "$node/spidev@0" reg)" = 0 ] \
        && [ "$(fdtget -t u "$out" "$node/spidev@0" spi-max-frequency)" = 6000000 ] \
        && [ "$(fdtget "$out" "${node%/*}/spi@30820000" status 2>/dev/null || echo disabled)" = disabled ]
}

# refused DTB WORDS: no output written, and the refusal names the tree and says WORDS.
refused() {
    local out=$scratch/refused.dtb said
    rm -f "$out"
    if said=$(board_patch_device_tree "$1" "$out" 2>&1); then return 1; fi
    [ ! -e "$out" ] && [[ $said == "$1: "*"$2"* ]]
}

echo "board_patch_device_tree: the controller found by what it is"
check "under the AIPS bus (6.1's tree)" patched_as_meant "$scratch/aips.dtb" /soc@0/bus@30800000/spi@30830000
check "under the SPBA bus, its second compatible another (6.12's tree)" \
    patched_as_meant "$scratch/spba.dtb" /soc@0/bus@30800000/spba-bus@30800000/spi@30830000
check "a tree without it refused" refused "$scratch/none.dtb" "found none"
check "a tree with two refused" refused "$scratch/two.dtb" \
    "found /soc@0/bus@30800000/spi@30830000 /soc@0/bus@30800000/sub@30900000/spi@30830000"
check "another device at its address is not it" refused "$scratch/other.dtb" "found none"
check "a file that is no device tree refused" refused "$repo/README.md" "not a device tree"

dtb=
for dtb in "$@"; do
    echo "board_patch_device_tree on $dtb"
    node=$(board_ecspi2_node "$dtb") || node=
    check "ECSPI2 found: ${node:-none}" test -n "$node"
    check "patched and read back" patched_as_meant "$dtb" "$node"
done

echo "test_device_tree: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
