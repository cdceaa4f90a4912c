#!/usr/bin/env python3
"""Writes the sample station's models and star catalogue.

    make-model.py OUTDIR

writes into OUTDIR (made when missing): station.obj, cargo.obj, door.obj,
switch.obj, station.mtl (Wavefront OBJ/MTL text) and stars.star (a star
catalogue for osgdb_star). Standard library only; the build runs it, so
nothing generated is kept in the sources. The output is the same on every
run (the stars come from a seeded generator of this file's own).

The sizes are those the docking engine flies against: the station fits its
collision sphere (centre (0, 0, -4.25), radius 35.5), its docking port
opens at (0, 35.479, -4.25) on top, and the cargo vehicle, drawn in its own
frame, carries its port at +Z 5, its hull in a sphere of radius 4.5 about
(0, 0, -0.4) and its solar wings where the engine's wing spheres are
(x about +-2.8, y about +-9, z about -2.3).
"""

import math
import os
import sys

# The engine's fixed geometry.
CENTRE_Z = -4.25
PORT_Y = 35.479


class Mesh:
    def __init__(self):
        self.vertices = []
        self.normals = []
        self.faces = []  # (material, [(v, n), ...]) with 1-based indices

    def quad(self, material, corners):
        """One flat face; its normal follows the corners' winding (CCW)."""
        a, b, c = corners[0], corners[1], corners[2]
        u = [b[i] - a[i] for i in range(3)]
        v = [c[i] - a[i] for i in range(3)]
        n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        length = math.sqrt(sum(x * x for x in n))
        if length < 1e-12:
            return
        self.normals.append([x / length for x in n])
        ni = len(self.normals)
        face = []
        for p in corners:
            self.vertices.append(tuple(p))
            face.append((len(self.vertices), ni))
        self.faces.append((material, face))

    def box(self, material, lo, hi):
        (x0, y0, z0), (x1, y1, z1) = lo, hi
        self.quad(material, [(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)])  # +z
        self.quad(material, [(x1, y0, z0), (x0, y0, z0), (x0, y1, z0), (x1, y1, z0)])  # -z
        self.quad(material, [(x1, y0, z1), (x1, y0, z0), (x1, y1, z0), (x1, y1, z1)])  # +x
        self.quad(material, [(x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0)])  # -x
        self.quad(material, [(x0, y1, z1), (x1, y1, z1), (x1, y1, z0), (x0, y1, z0)])  # +y
        self.quad(material, [(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)])  # -y

    def cylinder(self, material, axis, centre, radius, a0, a1, sides, caps=True):
        """A prism of `sides` faces along the axis "x", "y" or "z", from a0
        to a1 on that axis, its middle line through `centre` (the other two
        coordinates)."""

        def point(along, u, w):
            # (u, w) turn counter-clockwise seen from the axis' positive end.
            if axis == "y":
                return (centre[0] + u, along, centre[1] - w)
            if axis == "z":
                return (centre[0] + u, centre[1] + w, along)
            return (along, centre[0] + u, centre[1] + w)

        ring = [(radius * math.cos(2 * math.pi * k / sides), radius * math.sin(2 * math.pi * k / sides))
                for k in range(sides)]
        for k in range(sides):
            (ua, wa), (ub, wb) = ring[k], ring[(k + 1) % sides]
            self.quad(material, [point(a0, ua, wa), point(a0, ub, wb), point(a1, ub, wb), point(a1, ua, wa)])
        if caps:
            self.quad(material, [point(a1, u, w) for u, w in ring])
            self.quad(material, [point(a0, u, w) for u, w in reversed(ring)])

    def ring(self, material, y, centre, radius, half, segments):
        """A ring of square section around the Y axis, in the plane at y."""
        section = [(radius + half, -half), (radius + half, half), (radius - half, half), (radius - half, -half)]
        for k in range(segments):
            b0 = 2 * math.pi * k / segments
            b1 = 2 * math.pi * (k + 1) / segments
            for s in range(4):
                (ra, ya), (rb, yb) = section[s], section[(s + 1) % 4]
                self.quad(material, [(centre[0] + ra * math.cos(b0), y + ya, centre[1] - ra * math.sin(b0)),
                                     (centre[0] + ra * math.cos(b1), y + ya, centre[1] - ra * math.sin(b1)),
                                     (centre[0] + rb * math.cos(b1), y + yb, centre[1] - rb * math.sin(b1)),
                                     (centre[0] + rb * math.cos(b0), y + yb, centre[1] - rb * math.sin(b0))])

    def write(self, path, library):
        with open(path, "w", encoding="ascii") as out:
            out.write("# written by make-model.py\n")
            out.write("mtllib %s\n" % library)
            # OpenSceneGraph's OBJ reader turns a file's +Y into +Z; written
            # as (x, z, -y), every point lands where it is given here.
            for x, y, z in self.vertices:
                out.write("v %.4f %.4f %.4f\n" % (x, z, -y))
            for x, y, z in self.normals:
                out.write("vn %.4f %.4f %.4f\n" % (x, z, -y))
            current = None
            for material, face in self.faces:
                if material != current:
                    out.write("usemtl %s\n" % material)
                    current = material
                out.write("f " + " ".join("%d//%d" % corner for corner in face) + "\n")
        return len(self.faces)


MATERIALS = {
    # name: diffuse colour; the ambient colour is 0.3 of it
    "hull": (0.82, 0.82, 0.80),
    "ring": (0.55, 0.62, 0.75),
    "truss": (0.72, 0.56, 0.30),
    "panel": (0.16, 0.26, 0.78),
    "radiator": (0.92, 0.92, 0.95),
    "port": (0.88, 0.36, 0.20),
    "doorway": (0.08, 0.08, 0.10),
    "door": (0.95, 0.75, 0.15),
    "switch": (0.90, 0.10, 0.10),
    "cargo": (0.92, 0.86, 0.42),
    "foil": (0.85, 0.60, 0.20),
}

# The station's own axis runs along Y through (0, CENTRE_Z).
AXIS = (0.0, CENTRE_Z)


def station():
    m = Mesh()
    z = CENTRE_Z
    m.cylinder("hull", "y", AXIS, 3.5, -24.0, 24.0, 12)          # core module
    m.cylinder("hull", "y", AXIS, 5.0, 24.0, 30.0, 8)            # node at the top
    m.cylinder("port", "y", AXIS, 1.6, 30.0, 34.6, 8)            # docking tunnel
    m.ring("port", PORT_Y - 0.25, AXIS, 1.85, 0.25, 16)          # docking collar, its face at the port
    m.ring("ring", 6.0, AXIS, 20.0, 1.6, 32)                     # habitation ring
    for lo, hi in [((3.5, 5.6, z - 0.4), (18.4, 6.4, z + 0.4)), ((-18.4, 5.6, z - 0.4), (-3.5, 6.4, z + 0.4)),
                   ((-0.4, 5.6, z + 3.5), (0.4, 6.4, z + 18.4)), ((-0.4, 5.6, z - 18.4), (0.4, 6.4, z - 3.5))]:
        m.box("truss", lo, hi)                                   # spokes
    for sign in (-1, 1):
        m.cylinder("hull", "x", (16.0, z), 2.6, sign * 3.5, sign * 15.0, 10)   # laboratories
        m.cylinder("port", "x", (16.0, z), 1.2, sign * 15.0, sign * 15.6, 8)   # their end hatches
    m.box("truss", (-31.0, -16.4, z - 0.4), (31.0, -15.6, z + 0.4))           # solar truss
    for x0, x1 in [(6.0, 18.0), (19.0, 30.5)]:
        for sign in (-1, 1):
            lo, hi = sorted((sign * x0, sign * x1))
            m.box("panel", (lo, -16.1, z - 6.5), (hi, -15.9, z - 0.6))        # solar panels
            m.box("panel", (lo, -16.1, z + 0.6), (hi, -15.9, z + 6.5))
    for dz in (-7.0, 7.0):
        m.box("radiator", (-0.15, -23.5, z + dz - 3.0), (0.15, -17.5, z + dz + 3.0))  # radiators
    # The doorway that the sliding door covers, on the core's front.
    m.box("doorway", (-1.7, -11.2, z + 3.3), (1.7, -6.8, z + 3.62))
    return m


def door():
    """The door in front of the doorway; the scene slides it along +X."""
    m = Mesh()
    z = CENTRE_Z
    m.box("door", (-1.5, -11.0, z + 3.62), (1.5, -7.0, z + 3.9))
    return m


def switch():
    """The floodlight's switch beside the doorway."""
    m = Mesh()
    z = CENTRE_Z
    m.box("switch", (-2.5, -9.6, z + 2.5), (-1.9, -8.4, z + 3.5))
    return m


def cargo():
    """The cargo vehicle in its own frame: its port points along +Z."""
    m = Mesh()
    m.cylinder("cargo", "z", (0.0, 0.0), 3.2, -5.8, 2.8, 12)     # pressurised body
    m.cylinder("foil", "z", (0.0, 0.0), 2.0, 2.8, 3.6, 8)        # cone to the port
    m.cylinder("port", "z", (0.0, 0.0), 0.8, 3.6, 5.0, 8)        # docking probe, its tip at the port
    m.cylinder("foil", "z", (0.0, 0.0), 2.4, -6.8, -5.8, 8)      # engine block
    for sign in (-1, 1):
        lo, hi = sorted((sign * 3.2, sign * 10.4))
        m.box("truss", (-0.2, lo, -2.5), (0.2, hi, -2.1))        # wing booms
        for x0, x1 in [(-3.0, -0.3), (0.3, 3.0)]:
            m.box("panel", (x0, lo, -2.4), (x1, hi, -2.2))       # solar wings
    return m


class Generator:
    """A small linear congruential generator: the same stars on every run
    and every Python version."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.state >> 11) / float(1 << 53)


def stars(path, count=6000):
    """Stars on a far shell, many dim and few bright, in the catalogue text
    that osgdb_star reads ("s x y z brightness")."""
    g = Generator(20261217)
    with open(path, "w", encoding="ascii") as out:
        out.write("# star catalogue written by make-model.py: s x y z brightness\n")
        for _ in range(count):
            # A direction uniform on the sphere.
            zc = 2.0 * g.next() - 1.0
            angle = 2.0 * math.pi * g.next()
            r = math.sqrt(max(0.0, 1.0 - zc * zc))
            distance = 2000.0 + 2000.0 * g.next()
            # Brightness 0.25 to 1.25, squared towards the dim end.
            b = 0.25 + 1.0 * g.next() ** 2
            out.write("s %.2f %.2f %.2f %.3f\n"
                      % (distance * r * math.cos(angle), distance * r * math.sin(angle), distance * zc, b))
    return count


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make-model.py OUTDIR\n")
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "station.mtl"), "w", encoding="ascii") as out:
        out.write("# written by make-model.py\n")
        for name, (r, g, b) in MATERIALS.items():
            out.write("newmtl %s\nKa %.3f %.3f %.3f\nKd %.3f %.3f %.3f\nKs 0.25 0.25 0.25\nNs 24\n\n"
                      % (name, 0.3 * r, 0.3 * g, 0.3 * b, r, g, b))
    for name, build in (("station", station), ("cargo", cargo), ("door", door), ("switch", switch)):
        build().write(os.path.join(outdir, name + ".obj"), "station.mtl")
    stars(os.path.join(outdir, "stars.star"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
