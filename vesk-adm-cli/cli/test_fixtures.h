// Small trees and flag sets the command-tree library's tests run on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk-adm-cli/cli/command.h"

namespace cli_test {

// --name (text), -o/--out (text), -v/--verbose (boolean), --quiet (boolean).
struct FlagFixture {
  std::string name, out;
  bool verbose = false, quiet = false;
  cli::FlagSet set;
  FlagFixture() {
    set.Text("name", &name, "a name");
    set.TextP("out", "o", &out, "output");
    set.BoolP("verbose", "v", &verbose, "talk");
    set.Bool("quiet", &quiet, "hush");
  }
  std::vector<cli::Flag*> flags() const {
    std::vector<cli::Flag*> v;
    for (const auto& f : set.All()) v.push_back(f.get());
    return v;
  }
};

// prog
//   stop, start, status (runnable), group (no handler, no children: not available),
//   a-very-long-name (runnable, with its own --file shadowing the persistent one),
//   nest (group) -> leaf
struct TreeFixture {
  std::string file, level, leafFile, a, b;
  bool verbose = false;
  std::vector<std::string> ran;
  std::unique_ptr<cli::Command> root;

  cli::Handler Record(std::string name) {
    return [this, name](const cli::Call& call) -> vesk::Status {
      std::string line = name;
      for (const auto& w : call.args) line += " " + w;
      ran.push_back(line);
      return {};
    };
  }

  TreeFixture() {
    root = std::make_unique<cli::Command>("prog", "prog - a test program", "Long text of prog.  \n\n");
    root->AddCommand(std::make_unique<cli::Command>("stop", "Stop it", "", Record("stop")));
    root->AddCommand(std::make_unique<cli::Command>("start <what>", "Start it", "", Record("start")));
    root->AddCommand(std::make_unique<cli::Command>("status [flags] [name]", "", "", Record("status")));
    root->AddCommand(std::make_unique<cli::Command>("group", "Not listed"));
    root->PersistentFlags().TextP("file", "f", &file, "config file");
    auto& lng = root->AddCommand(std::make_unique<cli::Command>("a-very-long-name", "Long", "", Record("long")));
    lng.Flags().Text("file", &leafFile, "its own file");
    lng.Flags().Text("b", &b, "b flag");
    lng.Flags().Text("a", &a, "a flag");
    lng.MarkFlagRequired("b");
    lng.MarkFlagRequired("a");
    auto& nest = root->AddCommand(std::make_unique<cli::Command>("nest", "Nested commands"));
    nest.PersistentFlags().Text("level", &level, "nesting level");
    auto& leaf = nest.AddCommand(std::make_unique<cli::Command>("leaf", "A leaf", "", Record("leaf")));
    leaf.Flags().BoolP("verbose", "v", &verbose, "talk");
  }

  cli::BufferOutput Exec(const std::vector<std::string>& args, vesk::Status* st = nullptr) {
    cli::BufferOutput out;
    auto s = root->Execute(args, out);
    if (st) *st = s;
    return out;
  }
};

}  // namespace cli_test
