#!/usr/bin/env python3
"""Writes the sample station and its cargo vehicle as Wavefront OBJ/MTL text.

Run from anywhere: ./make-model.py writes station.obj, cargo.obj and
station.mtl beside this script. Standard library only; the output is
committed, so the example needs nothing but the viewer to run.

The station stands along +Y: a central hub, a ring on four spokes, a truss
with two pairs of solar panels at the top and a docking port at the bottom.
"""

import math
import os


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
        length = math.sqrt(sum(x * x for x in n)) or 1.0
        self.normals.append([x / length for x in n])
        ni = len(self.normals)
        face = []
        for p in corners:
            self.vertices.append(p)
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

    def prism(self, material, radius, y0, y1, sides, caps=True):
        """A prism standing along Y, centred on the Y axis."""
        ring = [(radius * math.cos(2 * math.pi * k / sides), radius * math.sin(2 * math.pi * k / sides))
                for k in range(sides)]
        for k in range(sides):
            (xa, za), (xb, zb) = ring[k], ring[(k + 1) % sides]
            self.quad(material, [(xa, y0, -za), (xb, y0, -zb), (xb, y1, -zb), (xa, y1, -za)])
        if caps:
            self.quad(material, [(x, y1, -z) for x, z in ring])
            self.quad(material, [(x, y0, -z) for x, z in reversed(ring)])

    def torus(self, material, radius, half, segments):
        """A ring of square section in the XZ plane, around the Y axis."""
        section = [(radius + half, -half), (radius + half, half), (radius - half, half), (radius - half, -half)]
        for k in range(segments):
            a0 = 2 * math.pi * k / segments
            a1 = 2 * math.pi * (k + 1) / segments
            for s in range(4):
                (ra, ya), (rb, yb) = section[s], section[(s + 1) % 4]
                self.quad(material, [(ra * math.cos(a0), ya, -ra * math.sin(a0)),
                                     (ra * math.cos(a1), ya, -ra * math.sin(a1)),
                                     (rb * math.cos(a1), yb, -rb * math.sin(a1)),
                                     (rb * math.cos(a0), yb, -rb * math.sin(a0))])

    def write(self, path, library):
        with open(path, "w", encoding="ascii") as out:
            out.write("# written by make-model.py\n")
            out.write("mtllib %s\n" % library)
            # The reader turns a file's +Y into +Z; written as (x, z, -y),
            # the station's axis ends up along the scene's +Y, facing a
            # viewpoint that looks down -Z.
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
    # name: diffuse colour, ambient part of it
    "hull": (0.80, 0.80, 0.78),
    "ring": (0.55, 0.60, 0.70),
    "truss": (0.70, 0.55, 0.30),
    "panel": (0.15, 0.25, 0.75),
    "port": (0.85, 0.35, 0.20),
    "cargo": (0.90, 0.85, 0.40),
}


def station():
    m = Mesh()
    m.prism("hull", 1.0, -2.0, 2.0, 8)              # hub
    m.prism("hull", 1.4, -0.6, 0.6, 8)              # wider hub section
    m.torus("ring", 5.0, 0.35, 16)                  # ring
    for lo, hi in [((1.3, -0.15, -0.15), (4.7, 0.15, 0.15)), ((-4.7, -0.15, -0.15), (-1.3, 0.15, 0.15)),
                   ((-0.15, -0.15, 1.3), (0.15, 0.15, 4.7)), ((-0.15, -0.15, -4.7), (0.15, 0.15, -1.3))]:
        m.box("truss", lo, hi)                      # spokes
    m.box("truss", (-0.2, 2.0, -0.2), (0.2, 6.0, 0.2))  # truss
    m.box("truss", (-4.5, 5.3, -0.1), (4.5, 5.5, 0.1))  # panel beam
    for x in (-4.3, 1.0):
        m.box("panel", (x, 4.6, -0.02), (x + 3.3, 6.2, 0.02))  # solar panels
    m.box("truss", (-0.1, 5.3, -3.5), (0.1, 5.5, 3.5))
    for z in (-3.3, 1.0):
        m.box("panel", (-0.02, 4.6, z), (0.02, 6.2, z + 2.3))
    m.prism("port", 0.45, -3.0, -2.0, 6)            # docking port
    m.prism("port", 0.65, -3.1, -2.9, 6)            # docking collar
    return m


def cargo():
    m = Mesh()
    m.prism("cargo", 0.45, -0.9, 0.6, 6)             # body
    m.prism("port", 0.3, 0.6, 0.8, 6)                # its docking end, facing +Y
    m.box("panel", (-1.6, -0.5, -0.02), (-0.45, 0.1, 0.02))
    m.box("panel", (0.45, -0.5, -0.02), (1.6, 0.1, 0.02))
    return m


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "station.mtl"), "w", encoding="ascii") as out:
        out.write("# written by make-model.py\n")
        for name, (r, g, b) in MATERIALS.items():
            out.write("newmtl %s\nKa %.3f %.3f %.3f\nKd %.3f %.3f %.3f\nKs 0.2 0.2 0.2\nNs 20\n\n"
                      % (name, 0.3 * r, 0.3 * g, 0.3 * b, r, g, b))
    print("station.obj:", station().write(os.path.join(here, "station.obj"), "station.mtl"), "faces")
    print("cargo.obj:", cargo().write(os.path.join(here, "cargo.obj"), "station.mtl"), "faces")


if __name__ == "__main__":
    main()
