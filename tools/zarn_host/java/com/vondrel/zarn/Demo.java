package com.vondrel.zarn;

import java.io.File;

/**
 * Loads libzarn as the camera application does and draws the synthetic scene
 * offscreen with the car of the package common/sedan.tlp installed: the
 * bird's-eye view beside the front camera with the guide lines of a 15-degree
 * left turn and radar marks at every level (view 0), then the orbiting 3D
 * view turned to the car's side with its number plate (view 5).
 * Arguments: the library path, the files folder, the camera mosaic picture,
 * the two pictures to write (view 0, view 5), then optionally VIEW=PICTURE
 * pairs of further views to draw and write.
 */
public class Demo {
    static final int CMD_VIEW_MODE = 0, CMD_GEAR = 1, CMD_STEERING_ANGLE = 3, CMD_RADAR_LEVEL = 5,
                     CMD_ANGLE_3D = 7, CMD_SHOW_PLATE = 15, CMD_SCREEN_PRESET = 19;
    static final String CAR = "sedan";
    // Four levels a nibble each, from the left corner; 65536 and over names the rear sensors.
    static final int FRONT_RADAR = 3 | 2 << 4 | 2 << 8 | 1 << 12, REAR_RADAR = 65536 | 1 | 1 << 4 | 2 << 8 | 3 << 12;
    static final int FRAMES_PER_VIEW = 5;

    static int drawFrames(int mosaic, int n) {
        int drawn = 0;
        for (int i = 0; i < n; i++)
            if (ZARN.Draw(new int[] {mosaic}) == 1)
                drawn++;
        return drawn;
    }

    public static void main(String[] args) {
        System.load(args[0]);
        String files = args[1];
        ZARN.assetRoot = files;
        new File(files, "common").mkdirs();
        if (!HostGl.makeCurrent(1024, 600)) {
            System.out.println("demo: no GL context");
            System.exit(1);
        }
        ZARN.SetCmd(CMD_SCREEN_PRESET, 0);
        int init = ZARN.Init(files);
        boolean car = ZARN.SetCar(CAR + ".tlp", 1) == 1 && ZARN.SetCar(CAR, 0) == 1;
        if (!car)
            System.out.println("demo: the car " + CAR + " did not install");
        int mosaic = HostGl.loadMosaic(args[2]);
        if (mosaic == 0)
            mosaic = HostGl.makeMosaic();
        ZARN.SetCmd(CMD_VIEW_MODE, 0);
        ZARN.SetCmd(CMD_GEAR, 0);
        ZARN.SetCmd(CMD_STEERING_ANGLE, 15);
        ZARN.SetCmd(CMD_RADAR_LEVEL, FRONT_RADAR);
        ZARN.SetCmd(CMD_RADAR_LEVEL, REAR_RADAR);
        ZARN.SetCmd(CMD_SHOW_PLATE, 1);
        int frames = drawFrames(mosaic, FRAMES_PER_VIEW);
        boolean saved = HostGl.savePicture(args[3]);
        ZARN.SetCmd(CMD_VIEW_MODE, 5);
        ZARN.SetCmd(CMD_ANGLE_3D, 90);
        frames += drawFrames(mosaic, FRAMES_PER_VIEW);
        saved &= HostGl.savePicture(args[4]);
        int extra = 0;
        for (int i = 5; i < args.length; i++) {
            String[] vp = args[i].split("=", 2);
            ZARN.SetCmd(CMD_VIEW_MODE, Integer.parseInt(vp[0]));
            frames += drawFrames(mosaic, FRAMES_PER_VIEW);
            saved &= HostGl.savePicture(vp[1]);
            extra++;
        }
        System.out.println("demo: Init " + init + ", " + frames + " frames drawn, GL error " + HostGl.glError()
            + (saved ? ", pictures " + args[3] + " and " + args[4] : ", no picture written"));
        System.exit(init == 1 && car && frames == (2 + extra) * FRAMES_PER_VIEW && saved ? 0 : 1);
    }
}
